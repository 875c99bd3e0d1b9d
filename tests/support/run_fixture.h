// What a test of whole upgrade runs sets up before each case: a temporary
// root holding the work folder, the install folder and the folder that the
// project's update server serves, the App Paths registry file and a private
// settings file; and what such tests ask afterwards (which paths were
// requested). Made in a test class's init() and destroyed in its cleanup().
#pragma once

#include <QByteArray>
#include <QList>
#include <QTemporaryDir>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/zip_writer.h"

class UpdateServer;

class RunFixture {
 public:
  struct Options {
    /// Whether the project's update server runs on 127.0.0.1, serving Served().
    bool Server = true;
    /// Whether it asks for the user "demo" with the password "secret".
    bool Credentials = true;
  };

  RunFixture() : RunFixture(Options{}) {}
  explicit RunFixture(Options options);
  /// Restores the current folder and the error report, stops the server,
  /// then removes the root with everything in it.
  ~RunFixture();
  RunFixture(const RunFixture&) = delete;
  RunFixture& operator=(const RunFixture&) = delete;

  /// Whether the root was made and, where one was asked for, the server listens.
  bool IsValid() const;

  /// The temporary root; nothing is made below it until a test asks.
  std::filesystem::path Root() const;
  /// The work folder tarvik-cli runs in, `Root()`/work.
  std::filesystem::path Work() const { return Root() / "work"; }
  /// The product's install folder, `Root()`/install.
  std::filesystem::path Install() const { return Root() / "install"; }
  /// The folder the server serves below /lumnap/upgrade/, `Root()`/served.
  std::filesystem::path Served() const { return Root() / "served"; }
  /// The App Paths registry export file, `Root()`/r.reg.
  std::filesystem::path Registry() const { return Root() / "r.reg"; }
  /// The settings file tarvik-cli is given, `Root()`/tarvik.conf.
  std::filesystem::path SettingsFile() const { return Root() / "tarvik.conf"; }

  /// The server; only where the options asked for one.
  UpdateServer& Server() const { return *server_; }
  /// The server as a settings line gives it: "127.0.0.1:<port>,demo,secret"
  /// (with empty credentials where it asks for none).
  std::string ServerLine() const;
  /// The settings file's lines for this server and Registry():
  /// "server = <ServerLine()>" and "registry = r.reg".
  std::string ServerSettings() const;

  /// Writes Products.csv of the work folder with `lines`.
  void WriteProducts(const std::string& lines) const;
  /// Writes Registry() with App Paths installing `product` in `installFolder`.
  void RegisterProduct(const std::string& product, const std::filesystem::path& installFolder) const;
  void RegisterProduct(const std::string& product) const { RegisterProduct(product, Install()); }
  /// Writes Registry() with `exportText`, the text of a registry export file.
  void WriteRegistry(const std::string& exportText) const;
  /// Writes the settings file with `text`, readable and writable by its owner
  /// alone, as the program asks of it.
  void WriteSettings(const std::string& text) const;

  /// Serves `bytes` as `name` (relative to Served(): "Sample/Catalog.csv").
  void Offer(const std::filesystem::path& name, const std::string& bytes) const;
  /// Serves a zip archive of `entries` as `name` (relative to Served()).
  void OfferZip(const std::filesystem::path& name, const std::vector<ZipEntry>& entries,
                const ZipOptions& options = {}) const;

  /// The path of every request the server has received, in order.
  QList<QByteArray> RequestedPaths() const;

  /// Makes `folder` the current folder until the fixture ends.
  void EnterFolder(const std::filesystem::path& folder);
  /// Sends the standard error reports to `handler` until the fixture ends.
  void CatchErrorReports(std::function<void(const std::string& text)> handler);

 private:
  QTemporaryDir root_;
  std::unique_ptr<UpdateServer> server_;
  Options options_;
  quint16 port_ = 0;
  QString previousFolder_;
  bool errorReportsCaught_ = false;
};
