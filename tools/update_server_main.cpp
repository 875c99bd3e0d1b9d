// tarvik-update-server: serves a folder of update files on 127.0.0.1 for the
// demo and for manual tests, with optional injected faults.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <cstdio>

#include "tools/update_server.h"

// Checks every argument before the server opens its port, so a bad command line exits with 2 and
// serves nothing; a port that cannot be opened exits with 1. `app` has to exist before the parser
// and the server, which work through it and its event loop.
int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("tarvik-update-server"));
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "Serves FOLDER over HTTP/1.0 on 127.0.0.1 below a base path, with Basic authorization,\n"
      "\"Range: bytes=N-\" requests and injectable faults.\n\n"
      "Fault rules (--fault, repeatable, the first matching rule wins) are comma-separated terms:\n"
      "  a kind:   refuse | drop=BYTES | stall-header=MS | stall-body=MS | slow=BYTES/MS\n"
      "            | ignore-range | redirect=URL | endless   (MS 0: stall until the client leaves;\n"
      "            endless: zeros without a length until the client leaves)\n"
      "  a target: request=N (the Nth request read, from 1) | path=/lumnap/upgrade/p/f.zip\n"
      "  optional: times=N (applies to N matching requests only)\n"
      "Example: --fault drop=5000,path=/lumnap/upgrade/demo/Catalog.csv,times=1"));
  parser.addHelpOption();
  parser.addPositionalArgument(QStringLiteral("folder"), QStringLiteral("The folder to serve."));
  const QCommandLineOption port(QStringLiteral("port"),
                                QStringLiteral("Port to listen on (0: any free port)."),
                                QStringLiteral("port"), QStringLiteral("0"));
  const QCommandLineOption base(QStringLiteral("base"), QStringLiteral("Base path of the served folder."),
                                QStringLiteral("path"), QStringLiteral("/lumnap/upgrade/"));
  const QCommandLineOption user(
      QStringLiteral("user"), QStringLiteral("User name required (none: no check)."), QStringLiteral("name"));
  const QCommandLineOption password(
      QStringLiteral("password-env"),
      QStringLiteral("Environment variable holding the required password (default TARVIK_SERVER_PASSWORD)."),
      QStringLiteral("variable"), QStringLiteral("TARVIK_SERVER_PASSWORD"));
  const QCommandLineOption fault(QStringLiteral("fault"), QStringLiteral("A fault rule (see above)."),
                                 QStringLiteral("rule"));
  const QCommandLineOption log(QStringLiteral("log"), QStringLiteral("Print each request line on stdout."));
  parser.addOptions({port, base, user, password, fault, log});
  // Ends the process itself for --help, an unknown option or a missing option value, so the code
  // below sees only well-formed options.
  parser.process(app);

  const QStringList folders = parser.positionalArguments();
  if (folders.size() != 1 || !QDir(folders.front()).exists()) {
    std::fprintf(stderr, "tarvik-update-server: give one existing folder to serve (see --help)\n");
    return 2;
  }
  bool portOk = false;
  // The flag is needed because a failed conversion also gives 0, which is a valid request for any
  // free port.
  const uint portNumber = parser.value(port).toUInt(&portOk);
  const QByteArray basePath = parser.value(base).toUtf8();
  // The upper bound protects the cast to quint16 below: 65536 would wrap to 0 and silently pick a
  // free port.
  if (!portOk || portNumber > 65535 || !basePath.startsWith('/') || !basePath.endsWith('/')) {
    std::fprintf(stderr,
                 "tarvik-update-server: bad --port or --base (the base begins and ends with \"/\")\n");
    return 2;
  }
  UpdateServer server(folders.front(), basePath);
  if (parser.isSet(user)) {
    // The option carries the variable's name, which keeps the password itself off the command
    // line.
    server.setCredentials(parser.value(user).toUtf8(), qgetenv(parser.value(password).toUtf8().constData()));
  }
  // Rules are added in command-line order and the first match wins, so a narrow rule must come
  // before a broad one for the same path.
  for (const QString& text : parser.values(fault)) {
    QString error;
    const std::optional<FaultRule> rule = ParseFaultRule(text, error);
    if (!rule) {
      std::fprintf(stderr, "tarvik-update-server: %s\n", error.toLocal8Bit().constData());
      return 2;
    }
    server.addFault(*rule);
  }
  // Even when port 0 was asked for, success returns the real port, so 0 can only mean failure.
  const quint16 listening = server.listen(static_cast<quint16>(portNumber));
  if (listening == 0) {
    std::fprintf(stderr, "tarvik-update-server: cannot listen on port %u\n", portNumber);
    return 1;
  }
  if (parser.isSet(log)) {
    // Connecting after `listen` misses no request, since connections are handled only once
    // `app.exec()` runs the event loop.
    QObject::connect(&server, &UpdateServer::requestReceived, &server, [&server](int number) {
      // Request numbers start at 1 and list indexes at 0: request 1 is entry 0.
      const RecordedRequest& request = server.requests().at(number - 1);
      std::printf("%d %s%s\n", number, request.RequestLine.constData(),
                  request.hasHeader("Range") ? (" [" + request.header("Range") + "]").constData() : "");
      std::fflush(stdout);
    });
  }
  std::printf("Listening on 127.0.0.1:%u\n", listening);
  // Output to a pipe is block-buffered, so without the flush a script waiting for this line, the
  // only report of a port picked for 0, would hang.
  std::fflush(stdout);
  return app.exec();
}
