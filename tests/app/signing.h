// A maker's key pair and signatures made by the real minisign command, for
// the runs with signed updates.
#pragma once

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "signing/minisign.h"

/// minisign's path, or empty when it is not installed.
inline QString MinisignCommand() { return QStandardPaths::findExecutable(QStringLiteral("minisign")); }

/// A throw-away key pair without a password in `folder`, files `name`.pub
/// and `name`.key.
class Signer {
 public:
  enum class Form { Prehashed, Legacy };

  Signer(const std::filesystem::path& folder, const std::string& name)
      : SecretKey((folder / (name + ".key")).string()) {
    const std::string publicKey = (folder / (name + ".pub")).string();
    Run({"-G", "-W", "-p", publicKey, "-s", SecretKey});
    std::ifstream in(publicKey);
    std::getline(in, PublicLine);  // "untrusted comment: minisign public key <id>"
    KeyIdText = PublicLine.substr(PublicLine.rfind(' ') + 1);
    std::getline(in, PublicLine);
    const auto key = ParseMinisignPublicKey(PublicLine);
    if (!key) throw std::runtime_error("minisign's key refused: " + key.reason());
    Key = *key;
  }

  /// Signs `file` into `file`.minisig with `comment` as its trusted comment.
  void Sign(const std::filesystem::path& file, const std::string& comment,
            Form form = Form::Prehashed) const {
    std::vector<std::string> arguments{"-S", "-s", SecretKey, "-m", file.string(), "-t", comment};
    if (form == Form::Legacy) arguments.emplace_back("-l");
    Run(arguments);
  }

  /// The trusted comment a maker gives `file`: "timestamp:T file:NAME size:N".
  static std::string Comment(const std::filesystem::path& file, std::int64_t timestamp) {
    return "timestamp:" + std::to_string(timestamp) + " file:" + file.filename().string() +
           " size:" + std::to_string(std::filesystem::file_size(file));
  }

  /// The pin a signed catalog line gives `archive`: "sha256:<hex>:<bytes>",
  /// worked out with Qt's hash, not the program's.
  static std::string Pin(const std::filesystem::path& archive) {
    QFile file(QString::fromStdString(archive.string()));
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + archive.string());
    const QByteArray bytes = file.readAll();
    return "sha256:" + QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString() +
           ":" + std::to_string(bytes.size());
  }

  std::string PublicLine;  // the base64 line of the .pub file
  std::string KeyIdText;   // the key id as minisign shows it
  MinisignPublicKey Key;

 private:
  static void Run(const std::vector<std::string>& arguments) {
    QStringList list;
    for (const std::string& argument : arguments) list << QString::fromStdString(argument);
    QProcess process;
    process.start(MinisignCommand(), list);
    process.closeWriteChannel();
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
      throw std::runtime_error("minisign failed: " + process.readAllStandardError().toStdString());
  }

  std::string SecretKey;
};
