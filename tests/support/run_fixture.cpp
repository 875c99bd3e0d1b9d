#include "tests/support/run_fixture.h"

#include <QDir>

#include "common/error_report.h"
#include "tests/support/app_paths_fixture.h"
#include "tests/support/test_files.h"
#include "tools/update_server.h"

namespace fs = std::filesystem;

RunFixture::RunFixture(Options options) : options_(options) {
  if (!options.Server) return;
  server_ = std::make_unique<UpdateServer>(QString::fromStdString(Served().string()));
  if (options.Credentials) server_->setCredentials("demo", "secret");
  port_ = server_->listen();
}

RunFixture::~RunFixture() {
  if (errorReportsCaught_) SetErrorReportHandler({});
  if (!previousFolder_.isNull()) QDir::setCurrent(previousFolder_);
  server_.reset();
}

bool RunFixture::IsValid() const { return root_.isValid() && (!server_ || port_ != 0); }

fs::path RunFixture::Root() const { return fs::path(root_.path().toStdString()); }

std::string RunFixture::ServerLine() const {
  return server_->hostPort().toStdString() + (options_.Credentials ? ",demo,secret" : ",,");
}

std::string RunFixture::ServerSettings() const { return "server = " + ServerLine() + "\nregistry = r.reg\n"; }

void RunFixture::WriteProducts(const std::string& lines) const { WriteText(Work() / "Products.csv", lines); }

void RunFixture::RegisterProduct(const std::string& product, const fs::path& installFolder) const {
  WriteAppPathsRegistry(Registry(), AppPathsExport(product, installFolder));
}

void RunFixture::WriteRegistry(const std::string& exportText) const {
  WriteAppPathsRegistry(Registry(), exportText);
}

void RunFixture::WriteSettings(const std::string& text) const {
  WriteText(SettingsFile(), text);
  fs::permissions(SettingsFile(), fs::perms::owner_read | fs::perms::owner_write);
}

void RunFixture::Offer(const fs::path& name, const std::string& bytes) const {
  WriteText(Served() / name, bytes);
}

void RunFixture::OfferZip(const fs::path& name, const std::vector<ZipEntry>& entries,
                          const ZipOptions& options) const {
  fs::create_directories((Served() / name).parent_path());
  WriteZip((Served() / name).string(), entries, options);
}

QList<QByteArray> RunFixture::RequestedPaths() const {
  QList<QByteArray> paths;
  for (const RecordedRequest& request : server_->requests()) paths << request.RequestLine.split(' ').value(1);
  return paths;
}

void RunFixture::EnterFolder(const fs::path& folder) {
  if (previousFolder_.isNull()) previousFolder_ = QDir::currentPath();
  QDir::setCurrent(QString::fromStdString(folder.string()));
}

void RunFixture::CatchErrorReports(std::function<void(const std::string& text)> handler) {
  SetErrorReportHandler(std::move(handler));
  errorReportsCaught_ = true;
}
