// What an attacker on the network, or another user of the machine, gets out
// of a signed upgrade: tarvik-cli as a separate process against Debian's
// nginx, the release signed by the maker with the minisign command itself.
// Every row checks the exit status, the reason the program gives, the
// install folder byte for byte and a file outside that must stay untouched.
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <filesystem>
#include <map>

#include "tests/app/cli_process.h"
#include "tests/app/signing.h"
#include "tests/support/pe_writer.h"
#include "tests/support/peer.h"
#include "tests/support/run_fixture.h"
#include "tests/support/test_files.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/zip_writer.h"

namespace fs = std::filesystem;

namespace {

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A signature's comment as the maker gives it; `extra` is appended.
std::string CatalogComment(const fs::path& catalog, std::int64_t timestamp, const std::string& extra = "") {
  return Signer::Comment(catalog, timestamp) + extra;
}

// README's recipe for a catalog pinned and signed by hand (sha256sum and
// stat pin the archive, minisign signs), for an archive whose name holds a
// blank; minisign then checks the signature back.
constexpr char kPinnedByHand[] = R"sh(
pin() { printf 'sha256:%s:%s' "$(sha256sum <"$1" | cut -d' ' -f1)" "$(stat -c %s "$1")"; }
mv b.zip 'Other Two.zip'
{ printf 'Sample.exe\r\n'
  printf 'Tool.exe,1.0.0.11,,Other Two.zip,Part T,%s\r\n' "$(pin 'Other Two.zip')"; } >Catalog.csv
now=$(date +%s)
minisign -S -s "$KEY" -m Catalog.csv -t "timestamp:$now file:Catalog.csv size:$(stat -c %s Catalog.csv)"
minisign -V -p "$PUB" -m Catalog.csv
)sh";

// `text` followed by `number`.
std::string Joined(std::string text, std::int64_t number) {
  text += std::to_string(number);
  return text;
}

// A catalog line's pin field with the comma before it.
std::string PinField(const fs::path& archive) {
  // Starts with its own comma, ",sha256:<hex>:<bytes>", so that WriteCatalog given an empty pin
  // writes a line without the field.
  std::string field(1, ',');
  field += Signer::Pin(archive);
  return field;
}

}  // namespace

// Runs the command line program once per data row against a genuine or altered release. One nginx
// serves all rows, while init gives each row its own root folder and maker key, so state files and
// downloads of one row cannot reach the next. Publish lays out the genuine release, attacks()
// changes it by keyword, Run starts the program, and the checks compare folders, files and nginx's
// log from before and after.
class TestAttacks : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir peers_;  // nginx's config, logs and the served site
  std::unique_ptr<NginxSite> nginx_;
  quint16 port_ = 0;
  QString missing_;
  std::unique_ptr<RunFixture> run_;  // no update server: nginx serves
  std::unique_ptr<Signer> maker_;

  fs::path Site() const { return fs::path(peers_.path().toStdString()) / "site" / "lumnap" / "upgrade"; }
  fs::path Served() const { return Site() / "Sample"; }
  // Stands outside the install and work folders; several rows place a link to it, so a write
  // through that link would show here.
  fs::path Victim() const { return run_->Root() / "victim"; }

  QStringList AccessLog() const { return nginx_->AccessLog(); }

  // The maker's release: Tool.exe 1.0.0.11 in b.zip under a pinned catalog
  // signed a minute ago; the older genuine b.zip and another product's
  // genuine Help.zip kept aside for the attacker.
  void Publish() {
    // nginx serves the same folder for all rows, so what the row before changed has to go.
    fs::remove_all(Site());
    fs::create_directories(Served());
    WriteZip((Served() / "b.zip").string(), {{"Tool.exe", Pe("1.0.0.11")}});
    fs::create_directories(run_->Root() / "old");
    WriteZip((run_->Root() / "old" / "b.zip").string(), {{"Tool.exe", Pe("1.0.0.9")}});
    // Also holds a Tool.exe, with a version above the published one, so a look at the name and
    // version alone would let it in.
    WriteZip((run_->Root() / "old" / "Help.zip").string(), {{"Tool.exe", Pe("9.0.0.0")}});
    // The pin reads b.zip, so the archive must be written first. Sixty seconds back keeps the
    // timestamp within a max-catalog-age of one day and out of the future.
    WriteCatalog("b.zip", PinField(Served() / "b.zip"), Now() - 60);
  }

  void WriteCatalog(const std::string& archive, const std::string& pin, std::int64_t timestamp,
                    const std::string& extra = "") {
    const fs::path catalog = Served() / "Catalog.csv";
    WriteText(catalog, "Sample.exe\r\nTool.exe,1.0.0.11,," + archive + ",Part T" + pin + "\r\n");
    // Signing comes after writing, because the comment carries the file's size. A second call in
    // the same row replaces catalog and signature together.
    maker_->Sign(catalog, CatalogComment(catalog, timestamp, extra));
  }

  struct Outcome {
    // Stays -1 for a hang or a crash, which no row expects, so either fails the row.
    int exitCode = -1;
    QString output;  // standard output and error
  };

  Outcome Run() {
    QProcess process;
    PrepareCliProcess(process, run_->Root());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(TARVIK_CLI), {QStringLiteral("Sample.exe")});
    // Ends the program's standard input, so a read from it meets the end instead of waiting.
    process.closeWriteChannel();
    Outcome outcome;
    if (!process.waitForFinished(30000)) {
      process.kill();
      process.waitForFinished();
      outcome.output = QStringLiteral("<the run hung>");
      return outcome;
    }
    outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.output = QString::fromLocal8Bit(process.readAll());
    return outcome;
  }

 private Q_SLOTS:
  void initTestCase() {
    if (MinisignCommand().isEmpty() || !NginxSite::Installed()) {
      missing_ = QStringLiteral("minisign and nginx are needed (scripts/bootstrap installs them)");
      return;
    }
    nginx_ = std::make_unique<NginxSite>(peers_.path(), peers_.filePath(QStringLiteral("site")));
    QVERIFY(nginx_->WaitListening());
    port_ = nginx_->Port();
  }

  void cleanupTestCase() { nginx_.reset(); }

  void init() {
    if (!missing_.isEmpty()) QSKIP(qPrintable(missing_));
    run_ = std::make_unique<RunFixture>(RunFixture::Options{.Server = false});
    QVERIFY(run_->IsValid());
    maker_ = std::make_unique<Signer>(run_->Root(), "maker");
  }

  // The `attack` keyword is what attacks() compares with; one that matches no branch there leaves
  // the genuine release in place, as the empty one of the first row does on purpose. The numbers
  // in the row names group related rows.
  void attacks_data() {
    QTest::addColumn<QString>("attack");
    QTest::addColumn<int>("exitCode");
    // A text of the output; "<archive refused>" stands for the refusal of
    // a b.zip that is not the pinned one: cut off at its pinned length, or
    // refused after it arrived.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("upgraded");  // Tool.exe becomes 1.0.0.11
    const QString refusedArchive = QStringLiteral("<archive refused>");
    QTest::newRow("the genuine release") << "" << 0 << "Part T Upgraded" << true;
    QTest::newRow("1 the older genuine archive under the current catalog")
        << "downgrade" << 10 << refusedArchive << false;
    QTest::newRow("2 another product's genuine archive") << "other product" << 10 << refusedArchive << false;
    QTest::newRow("3 an older catalog after a newer one")
        << "replay" << 10 << "Catalog refused: it is older than the one already installed" << false;
    QTest::newRow("3 an expired catalog") << "expired" << 10 << "Catalog refused: it expired on " << false;
    QTest::newRow("3 a catalog older than max-catalog-age")
        << "too old" << 10 << "longer ago than the max-catalog-age of 1 day" << false;
    QTest::newRow("4 an endless catalog under a valid signature")
        << "endless" << 6 << "Abandoned ~ Catalog.csv is larger than its size limit of <catalog> bytes"
        << false;
    QTest::newRow("4 a forged legacy signature under the trusted key's id")
        << "forged" << 10
        << "Catalog refused: the signature does not match its trusted comment: the signature or its comment "
           "was altered"
        << false;
    QTest::newRow("5 the state file a link to another file")
        << "state link" << 1 << "\" is a symbolic link" << false;
    QTest::newRow("5 the state file a FIFO") << "state fifo" << 1 << "\" is not a regular file" << false;
    QTest::newRow("5 the state file writable by others")
        << "state open" << 1 << "can be written by other users" << false;
    // Ends well because the new state goes into a temporary file with a unique name, so the link
    // at this fixed name is not used.
    QTest::newRow("5 a link at the state file's temporary name")
        << "state new" << 0 << "Part T Upgraded" << true;
    QTest::newRow("6 the work folder a link to another folder")
        << "folder link" << 1 << "\" is a symbolic link, so downloads would land" << false;
    QTest::newRow("6 the temporary file a read-only hard link")
        << "temp hard link" << 0 << "Part T Upgraded" << true;
    QTest::newRow("6 the temporary file a FIFO") << "temp fifo" << 0 << "Part T Upgraded" << true;
    QTest::newRow("7 the catalog's signature missing")
        << "no signature" << 10
        << "Catalog refused: its signature file is missing: the server answered HTTP 404" << false;
    QTest::newRow("7 an archive name with a blank") << "blank name" << 0 << "Part T Upgraded" << true;
    // The mark 32503680000 is 376200 days of 86400 seconds after 1970, which UtcTimeText writes as
    // 3000-01-01 00:00:00 UTC.
    QTest::newRow("8 a mark in the year 3000 in the state file")
        << "future mark" << 10
        << "Catalog refused: the mark of Sample.exe in \"<root>/tarvik.state\" lies in the future "
           "(3000-01-01 "
           "00:00:00 UTC); if this computer's clock is right, delete the line \"Sample.exe 32503680000\" "
           "from "
           "that file"
        << false;
    // The mark has twenty digits, above INT64_MAX, which has nineteen. It is the second line, so
    // the message has to count past a good one.
    QTest::newRow("8 a line of the state file that is not a mark")
        << "bad line" << 1
        << "The state file \"<root>/tarvik.state\" cannot be used: line 2 is not \"<product> <seconds since "
           "1970>\": its timestamp is too large to be a time. Delete or correct that line of the file, then "
           "run "
           "again."
        << false;
    QTest::newRow("8 a catalog signed two days ahead")
        << "future catalog" << 10 << "Catalog refused: signed in the future: on " << false;
    QTest::newRow("a line without a pin")
        << "unpinned" << 10 << "Part T could not be upgraded: the catalog gives no sha256:" << false;
  }

  // Sets up the product and the genuine release, applies the row's change, takes the before
  // pictures, runs the program once and compares. The order matters: sizes are taken before the
  // change, the settings are written after it because a row may add to them, and the snapshot
  // comes last before the run.
  void attacks() {
    QFETCH(QString, attack);
    QFETCH(int, exitCode);
    QFETCH(QString, text);
    QFETCH(bool, upgraded);
    run_->WriteProducts("Sample.exe,Quenbrix Sample,x\r\n");
    run_->RegisterProduct("Sample.exe");
    WriteText(run_->Install() / "Tool.exe", Pe("1.0.0.10"));
    WriteText(run_->Install() / "Readme.txt", "the installed product");
    WriteText(Victim(), "precious");
    fs::permissions(Victim(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    Publish();
    std::string settings = Joined("server = 127.0.0.1:", port_) +
                           ",demo,secret\nregistry = r.reg\ntrusted-key = " + maker_->PublicLine + "\n";
    const fs::path catalog = Served() / "Catalog.csv";
    // The signed size, taken before a row makes the file grow: it is the limit that the "endless"
    // message must name.
    const std::uintmax_t catalogSize = fs::file_size(catalog);
    const std::uintmax_t pinned = fs::file_size(Served() / "b.zip");
    const fs::path state = run_->Root() / "tarvik.state";
    const fs::path files = run_->Root() / "work" / "Files";

    if (attack == "downgrade")
      fs::copy_file(run_->Root() / "old" / "b.zip", Served() / "b.zip", fs::copy_options::overwrite_existing);
    if (attack == "other product")
      fs::copy_file(run_->Root() / "old" / "Help.zip", Served() / "b.zip",
                    fs::copy_options::overwrite_existing);
    // The mark is 1060 seconds newer than the catalog signed at Now() - 60, yet within
    // kClockTolerance, so the refusal is for age and not for a mark in the future.
    if (attack == "replay") WriteText(state, Joined("Sample.exe ", Now() + 1000) + "\n");
    if (attack == "expired")
      WriteCatalog("b.zip", PinField(Served() / "b.zip"), Now() - 60, Joined(" expires:", Now() - 1));
    if (attack == "too old") {
      settings += "max-catalog-age = 1d\n";
      WriteCatalog("b.zip", PinField(Served() / "b.zip"), Now() - 2 * 86400);
    }
    // The "endless" row keeps the old signature, whose comment still gives the small size, and the
    // download must stop there. 20 << 20 is 20971520 bytes.
    if (attack == "endless" || attack == "forged") {
      // The genuine catalog's signature over a catalog that goes on for 20 MiB.
      WriteText(catalog, ReadBytes(catalog) + std::string(20 << 20, 'x'));
    }
    if (attack == "forged") {
      // Signed anew over the grown catalog, so that size and name in the comment are true and just
      // the signature bytes are wrong once changed below.
      maker_->Sign(catalog, CatalogComment(catalog, Now()), Signer::Form::Legacy);
      std::string signature = ReadBytes(catalog.string() + ".minisig");
      const std::size_t line = signature.find('\n') + 1;
      // Character 40 of the base64 text stands for bits from byte 30 on, while the algorithm and
      // key id fill the first 10 bytes, so the signature still names the trusted key. Choosing
      // between A and B makes sure the character changes and the text remains base64.
      signature[line + 40] = signature[line + 40] == 'A' ? 'B' : 'A';  // past the key id
      WriteText(catalog.string() + ".minisig", signature);
    }
    if (attack == "state link") fs::create_symlink(Victim(), state);
    // A FIFO without a writer blocks whoever opens it for reading in the usual way, so a wrong
    // open shows as a hang.
    if (attack == "state fifo") QCOMPARE(::mkfifo(state.c_str(), 0600), 0);
    if (attack == "state open") {
      // A readable mark older than the catalog, so that nothing but the file's mode can cause the
      // refusal.
      WriteText(state, "Sample.exe 1\n");
      fs::permissions(state, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
    }
    if (attack == "state new") fs::create_symlink(Victim(), state.string() + ".new");
    if (attack == "folder link") {
      fs::create_directories(run_->Root() / "elsewhere");
      WriteText(run_->Root() / "elsewhere" / "keep.txt", "another folder's file");
      fs::create_directory_symlink(run_->Root() / "elsewhere", files);
    }
    if (attack == "temp hard link") {
      fs::create_directories(files);
      // Shares its content with the victim: writing into Tmp000.zzz in place would change both.
      fs::create_hard_link(Victim(), files / "Tmp000.zzz");
    }
    if (attack == "temp fifo") {
      fs::create_directories(files);
      QCOMPARE(::mkfifo((files / "Tmp000.zzz").c_str(), 0600), 0);
    }
    if (attack == "no signature") fs::remove(catalog.string() + ".minisig");
    if (attack == "blank name") {
      QProcess shell;
      shell.setWorkingDirectory(QString::fromStdString(Served().string()));
      shell.setProcessChannelMode(QProcess::MergedChannels);
      QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
      environment.insert(QStringLiteral("KEY"),
                         QString::fromStdString((run_->Root() / "maker.key").string()));
      environment.insert(QStringLiteral("PUB"),
                         QString::fromStdString((run_->Root() / "maker.pub").string()));
      shell.setProcessEnvironment(environment);
      // The script's last command is the check with minisign -V, so status 0 means the signature
      // held; -e also stops the script when signing fails, and -u when KEY or PUB is unset.
      shell.start(QStringLiteral("bash"), {QStringLiteral("-euc"), QString::fromUtf8(kPinnedByHand)});
      QVERIFY(shell.waitForFinished(30000));
      QVERIFY2(shell.exitCode() == 0, shell.readAll().constData());
    }
    if (attack == "unpinned") WriteCatalog("b.zip", "", Now() - 60);
    if (attack == "future mark") WriteText(state, "Other.exe 5\nSample.exe 32503680000\n");
    if (attack == "bad line") WriteText(state, "Other.exe 5\nSample.exe 99999999999999999999\n");
    if (attack == "future catalog") {
      WriteText(state, Joined("Sample.exe ", Now() - 3600) + "\n");
      WriteCatalog("b.zip", PinField(Served() / "b.zip"), Now() + 2 * 86400);
    }
    // What a refusal from the future must leave as it was.
    const bool stateKept = attack == "future mark" || attack == "bad line" || attack == "future catalog";
    // Read just for the rows that compare it: elsewhere the state may be absent or a FIFO, where
    // reading would fail or block.
    const std::string stateBefore = stateKept ? ReadBytes(state) : "";
    run_->WriteSettings(settings);

    const auto before = TreeContents(run_->Install());
    // The log also holds the requests of earlier rows, so only the lines added by this run are
    // looked at.
    const qsizetype logBefore = AccessLog().size();
    const Outcome outcome = Run();
    const QStringList requests = AccessLog().mid(logBefore);

    // A replaced b.zip longer than the pin is cut off at the pinned length;
    // a shorter or equal one arrives and fails its pin.
    if (text == QLatin1String("<archive refused>")) {
      // Which refusal comes depends on how large the two zips turn out. With a pin of 700 bytes, a
      // served 720 is abandoned at 700 with status 6, and a served 690 or 700 arrives and ends
      // with 10.
      if (fs::file_size(Served() / "b.zip") > pinned) {
        exitCode = 6;
        text = QStringLiteral("Abandoned ~ b.zip is larger than its size limit of %1 bytes").arg(pinned);
      } else {
        text = QStringLiteral("Part T could not be upgraded: ");
      }
    }
    text.replace(QStringLiteral("<catalog>"), QString::number(catalogSize));
    text.replace(QStringLiteral("<root>"), QString::fromStdString(run_->Root().string()));
    QVERIFY2(outcome.output.contains(text), qPrintable(outcome.output));
    QCOMPARE(outcome.exitCode, exitCode);
    if (upgraded) {
      auto expected = before;
      expected["Tool.exe"] = Pe("1.0.0.11");
      QVERIFY(TreeContents(run_->Install()) == expected);
    } else {
      QVERIFY(TreeContents(run_->Install()) == before);
    }
    QCOMPARE(ReadBytes(Victim()), std::string("precious"));
    // Catches a mode changed through a link, which the content would not show.
    QCOMPARE(fs::status(Victim()).permissions() & fs::perms::all,
             fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (attack == "folder link")
      QCOMPARE(ReadBytes(run_->Root() / "elsewhere" / "keep.txt"), std::string("another folder's file"));
    if (stateKept) QCOMPARE(ReadBytes(state), stateBefore);
    // A refused signature costs no download of the catalog.
    if (attack == "forged" || attack == "no signature")
      QVERIFY2(!requests.join(u'\n').contains(QStringLiteral("/Catalog.csv ")),
               qPrintable(requests.join(u'\n')));
    // Per-archive signatures are no longer asked for.
    QVERIFY(!requests.join(u'\n').contains(QStringLiteral("zip.minisig")));
  }
};

QTEST_MAIN(TestAttacks)
#include "test_attacks.moc"
