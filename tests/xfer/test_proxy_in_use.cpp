// The proxy named in a failed transfer's cause: chosen from the environment
// as libcurl chooses it (test_real_peers checks that against libcurl through
// tinyproxy), and never showing the proxy's password.
#include <QtTest>
#include <map>
#include <string>

#include "xfer/proxy_in_use.h"

class TestProxyInUse : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // An empty `proxy` means a direct connection. Where a row expects no proxy although one is set,
  // the variable must have been passed over or no_proxy must have matched.
  void choosesAsLibcurlDoes_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("environment");  // NAME=value pairs separated by ";"
    QTest::addColumn<QString>("proxy");
    const QString proxy = QStringLiteral("http://p:3128");
    QTest::newRow("none set") << "h/x"
                              << ""
                              << "";
    // A URL without a scheme counts as http.
    QTest::newRow("plain host: http_proxy") << "h:8080/x"
                                            << "http_proxy=http://p:3128" << proxy;
    // Only the lower-case name works for http, while the rows below accept HTTPS_PROXY and
    // NO_PROXY in capitals.
    QTest::newRow("HTTP_PROXY is not read") << "http://h/x"
                                            << "HTTP_PROXY=http://p:3128"
                                            << "";
    QTest::newRow("https: https_proxy, not http_proxy")
        << "https://h/x"
        << "http_proxy=http://q:1;https_proxy=http://p:3128" << proxy;
    QTest::newRow("https: HTTPS_PROXY") << "https://h/x"
                                        << "HTTPS_PROXY=http://p:3128" << proxy;
    QTest::newRow("all_proxy when none for the scheme") << "https://h/x"
                                                        << "all_proxy=http://p:3128" << proxy;
    // Everything up to the "@" is dropped, while the scheme and the port stay.
    QTest::newRow("credentials left out") << "h/x"
                                          << "http_proxy=http://u:s3cr,et@p:3128" << proxy;
    QTest::newRow("credentials without a scheme") << "h/x"
                                                  << "http_proxy=u:pw@p:3128"
                                                  << "p:3128";
    // Host names are compared without regard to case.
    QTest::newRow("no_proxy: the host") << "H.example/x"
                                        << "http_proxy=http://p:3128;no_proxy=h.example"
                                        << "";
    // The leading dot lets the entry cover a.b.example, and the URL's port takes no part in the
    // comparison.
    QTest::newRow("no_proxy: a domain above it") << "http://a.b.example:80/x"
                                                 << "http_proxy=http://p:3128;NO_PROXY=.b.example"
                                                 << "";
    // "xb.example" ends in "b.example", but the match would begin in the middle of a label, so the
    // proxy stays in use.
    QTest::newRow("no_proxy: not a part of a name") << "xb.example/x"
                                                    << "http_proxy=http://p:3128;no_proxy=b.example" << proxy;
    QTest::newRow("no_proxy: a list with blanks") << "127.0.0.1:9/x"
                                                  << "http_proxy=http://p:3128;no_proxy=other, 127.0.0.1"
                                                  << "";
    // "*" switches off all_proxy as well, for every host.
    QTest::newRow("no_proxy: *") << "h/x"
                                 << "all_proxy=http://p:3128;no_proxy=*"
                                 << "";
    // The brackets and port are taken off before comparing, so [::1]:8080 matches ::1.
    QTest::newRow("no_proxy: an IPv6 host") << "http://[::1]:8080/x"
                                            << "http_proxy=http://p:3128;no_proxy=::1"
                                            << "";
    // Reading "u" as the host would match no_proxy and wrongly give a direct connection.
    QTest::newRow("user name in the URL is not the host") << "http://u@h/x"
                                                          << "http_proxy=http://p:3128;no_proxy=u" << proxy;
  }

  void choosesAsLibcurlDoes() {
    QFETCH(QString, url);
    QFETCH(QString, environment);
    QFETCH(QString, proxy);
    std::map<std::string, std::string> variables;
    // Empty parts are skipped so that the row with no environment sets no variable at all.
    for (const QString& pair : environment.split(u';', Qt::SkipEmptyParts)) {
      const qsizetype equals = pair.indexOf(u'=');
      // Splits at the first "=", so a value may itself contain one.
      variables[pair.left(equals).toStdString()] = pair.mid(equals + 1).toStdString();
    }
    // The lookup is passed in, so the test neither reads nor changes the process's real
    // environment. A variable that is not set reads as an empty string.
    const std::string chosen = ProxyInUse(url.toStdString(), [&](const char* name) {
      const auto found = variables.find(name);
      return found == variables.end() ? std::string() : found->second;
    });
    QCOMPARE(QString::fromStdString(chosen), proxy);
  }
};

QTEST_GUILESS_MAIN(TestProxyInUse)
#include "test_proxy_in_use.moc"
