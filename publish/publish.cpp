/*
 * Turns command-line words into a call of BuildRelease, VerifyTree or MakeKeyPair and its outcome
 * into a PublishStatus. RunPublish answers help and version requests, Split checks the remaining
 * words against the command's table entry, and Build, Verify or Keygen fills in the request from
 * them. The table in Commands() feeds the parsing, the usage lines and the help alike, so an
 * option added there is accepted and described at once, but has no effect until its command reads
 * it. Wrong use prints the usage to `err` and gives kUsage.
 */
#include "publish/publish.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <exception>
#include <limits>
#include <map>

#include "common/duration.h"

namespace {

// One option of a command: its name, the word its value stands for (none
// for a flag) and what it does, for the command's --help.
struct OptionSpec {
  const char* Name;
  // Null marks a flag: Split then refuses "=value" and leaves the next word alone.
  const char* Value;
  const char* Help;
};

// One entry of the table in Commands(). Usage is printed as it stands, so it brings its own
// indentation and its final newline.
struct CommandSpec {
  const char* Name;
  const char* Usage;    // the lines after "usage:"
  const char* Purpose;  // a sentence for its --help
  std::vector<OptionSpec> Options;
};

// Both stand in every command's list so that its help shows them; RunPublish answers them before
// Split runs.
constexpr OptionSpec kHelp = {"--help", nullptr, "print this text and end"};
constexpr OptionSpec kVersion = {"--version", nullptr, "print tarvik-publish's version and end"};

// The table is built on the first call and lives until the program ends, which lets FindCommand
// hand out pointers into it. Line breaks in an option's help are set by hand; CommandHelp adds the
// indentation after them.
const std::vector<CommandSpec>& Commands() {
  static const std::vector<CommandSpec> commands = {
      {"build",
       "  tarvik-publish build RELEASE-FOLDER --product NAME.exe --out TREE [--key minisign.key]\n"
       "                 [--previous OLD-TREE] [--expires 30d] [--names NAMES-FILE] [--timestamp SECONDS]\n"
       "                 [--password-env VARIABLE | --password-file FILE]\n",
       "Makes TREE/NAME/, the product's folder on the update server (its catalog, one archive per\n"
       "file and, with --key, the pins and the signature), from RELEASE-FOLDER, the product's files\n"
       "laid out as installed. A release that clients would misread is refused with every reason.",
       {{"--product", "NAME.exe", "the product's App Paths name, the header of its catalog (required)"},
        {"--out", "TREE", "the tree that gets the product's folder, which must not be there\nyet (required)"},
        {"--key", "FILE", "the secret key (minisign's format) that pins the archives and\nsigns the catalog"},
        {"--previous", "OLD-TREE",
         "the previous release's tree, or its product folder: unchanged\n"
         "archives are kept; the timestamp and every changed file's version\n"
         "must go up"},
        {"--expires", "AGE",
         "the signed catalog expires AGE after its timestamp: seconds, or a\n"
         "count with s, m, h, d or w (30d, 2w)"},
        {"--names", "FILE", "display names and versions, a line PATH,DISPLAY NAME[,VERSION]\nper file"},
        {"--timestamp", "SECONDS", "the signature's timestamp, seconds since 1970, instead of the clock"},
        {"--password-env", "VARIABLE", "read the key's password from this environment variable"},
        {"--password-file", "FILE", "read the key's password from the first line of FILE"},
        kHelp,
        kVersion}},
      {"verify",
       "  tarvik-publish verify TREE [--key minisign.pub] [--product NAME.exe]\n",
       "Checks the product folders of TREE (or TREE itself, when it holds a Catalog.csv) the way a\n"
       "client reads them: one line per problem, then a summary per folder.",
       {{"--key", "FILE",
         "the maker's public key: the signature and every line's pin are\n"
         "then required and checked"},
        {"--product", "NAME.exe",
         "check this product's folder only (default: every folder with a\n"
         "Catalog.csv)"},
        kHelp,
        kVersion}},
      {"keygen",
       "  tarvik-publish keygen [--secret-key minisign.key] [--public-key minisign.pub]\n"
       "                 [--no-password | --password-env VARIABLE | --password-file FILE]\n",
       "Makes a key pair in minisign's own format. The password is asked twice on the terminal\n"
       "unless an option gives it.",
       {{"--secret-key", "FILE",
         "where the secret key goes (default minisign.key); readable by\n"
         "its owner only, never overwritten"},
        {"--public-key", "FILE", "where the public key goes (default minisign.pub); never overwritten"},
        {"--no-password", nullptr, "leave the secret key unencrypted"},
        {"--password-env", "VARIABLE", "read the new key's password from this environment variable"},
        {"--password-file", "FILE", "read the new key's password from the first line of FILE"},
        kHelp,
        kVersion}},
  };
  return commands;
}

constexpr char kExitStatus[] =
    "Exit status:\n"
    "  0  done: the release was built, or the tree has no problem\n"
    "  1  refused: the release was refused, the tree has problems, or a key could not be made\n"
    "  2  wrong use of the command line\n";

// The usage of one command, or of all of them and the general line when `command` is null.
std::string Usage(const CommandSpec* command) {
  std::string usage = "usage:\n";
  if (command) return usage + command->Usage;
  for (const CommandSpec& each : Commands()) usage += each.Usage;
  return usage + "  tarvik-publish [COMMAND] --help | --version\n";
}

std::string GeneralHelp() {
  return "tarvik-publish: makes and checks a product's folder on the Tarvik update server.\n\n" +
         Usage(nullptr) +
         "\n"
         "  build   makes the product's folder on the server from a release folder\n"
         "  verify  checks such a folder the way a client reads it\n"
         "  keygen  makes a key pair in minisign's format\n\n"
         "An option's value is its next word or follows a \"=\": --out TREE or --out=TREE.\n"
         "\"tarvik-publish COMMAND --help\" describes a command's options.\n\n" +
         kExitStatus;
}

std::string CommandHelp(const CommandSpec& command) {
  std::string help =
      Usage(&command) + "\n" + command.Purpose + "\n\nOptions (a value as the next word or after \"=\"):\n";
  constexpr std::size_t kColumn = 28;
  for (const OptionSpec& option : command.Options) {
    std::string left =
        std::string("  ") + option.Name + (option.Value ? std::string(" ") + option.Value : "");
    // Pads the left part to the column where help texts start: "  --key FILE" has 12 characters
    // and gets 16 spaces. A left part of 28 or more still gets one space, so name and text never
    // run together.
    left.resize(std::max(left.size() + 1, kColumn), ' ');
    std::string text = option.Help;
    // A help text's later lines line up under its first.
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += kColumn + 1)
      text.insert(at + 1, kColumn, ' ');
    help += left + text + "\n";
  }
  return help + "\n" + kExitStatus;
}

// Returns kUsage so that a caller can report and leave in one statement. A null `command` means
// that none was recognised, and the usage of all is shown.
PublishStatus UsageError(std::ostream& err, const CommandSpec* command, const std::string& error) {
  err << "tarvik-publish: " << error << "\n" << Usage(command);
  if (command) err << "\"tarvik-publish " << command->Name << " --help\" describes its options.\n";
  return PublishStatus::kUsage;
}

// One command's words: its positional arguments and its options by name
// (a flag has an empty value).
struct Words {
  std::vector<std::string> Positional;
  std::map<std::string, std::string> Options;
};

// Reads "--name value", "--name=value" and flags; "--" ends the options.
std::optional<Words> Split(const CommandSpec& command, const std::vector<std::string>& args,
                           std::string& error) {
  Words words;
  bool optionsEnded = false;
  // Starts at 1 because args[0] is the command's own name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty word count as positional. Any other word with a leading dash is
    // taken for an option, so a folder named "-old" has to come after "--".
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      words.Positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const std::size_t equals = arg.find('=');
    // Without "=" the count is npos and the name is the whole word. Only the first "=" divides:
    // "--names=a=b" gives the name "--names" and the value "a=b".
    const std::string name = arg.substr(0, equals);
    const auto spec = std::find_if(command.Options.begin(), command.Options.end(),
                                   [&](const OptionSpec& option) { return name == option.Name; });
    if (spec == command.Options.end()) {
      error = "unknown option " + name;
      return std::nullopt;
    }
    // A repeated option is refused, so neither value silently wins over the other.
    if (words.Options.count(name)) {
      error = name + " is given twice";
      return std::nullopt;
    }
    std::string value;
    if (!spec->Value) {
      if (equals != std::string::npos) {
        error = name + " takes no value";
        return std::nullopt;
      }
    } else if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // The next word is taken whatever it looks like, so "--out --key" makes "--key" the value of
      // --out. Advancing `i` keeps it from being read again as a word of its own.
      value = args[++i];
    }
    // Catches "--out=", an empty next word and an option that ends the line. An option that takes
    // a value is thus never stored with an empty one, and Build can read an empty string from
    // Option() as "not given".
    if (spec->Value && value.empty()) {
      error = name + " needs a value";
      return std::nullopt;
    }
    // A flag is stored with an empty value, so its presence has to be tested with count(), as
    // Keygen does for --no-password.
    words.Options[name] = value;
  }
  return words;
}

std::string Option(const Words& words, const std::string& name, const std::string& otherwise = "") {
  const auto found = words.Options.find(name);
  return found == words.Options.end() ? otherwise : found->second;
}

// Accepts a plain decimal count and nothing around it. from_chars skips no spaces and takes no
// "+", stops early at the "x" of "12x", and reports a number too large for 64 bits through `code`;
// "-1" parses and is then refused by the sign test.
std::optional<std::int64_t> ParseSeconds(const std::string& text) {
  std::int64_t seconds = 0;
  const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || code != std::errc{} || end != text.data() + text.size() || seconds < 0)
    return std::nullopt;
  return seconds;
}

// Both fields stay empty when neither option is given, which sends GetPassword to the terminal.
PasswordSource Password(const Words& words) {
  return {Option(words, "--password-env"), Option(words, "--password-file")};
}

// Checks everything that the command line alone can decide before BuildRelease is called, so wrong
// use ends with kUsage and no work begun.
PublishStatus Build(const CommandSpec& command, const Words& words, std::ostream& out, std::ostream& err) {
  if (words.Positional.size() != 1) return UsageError(err, &command, "build takes one release folder");
  BuildRequest request;
  request.ReleaseFolder = words.Positional[0];
  request.Product = Option(words, "--product");
  request.OutTree = Option(words, "--out");
  if (request.Product.empty() || request.OutTree.empty())
    return UsageError(err, &command, "build needs --product and --out");
  request.SecretKey = Option(words, "--key");
  request.Password = Password(words);
  request.PreviousTree = Option(words, "--previous");
  request.NamesFile = Option(words, "--names");
  // The clock is only the default. The final timestamp has to be settled before --expires is
  // handled, as the limit there is measured from it.
  request.Timestamp = static_cast<std::int64_t>(std::time(nullptr));
  if (const std::string timestamp = Option(words, "--timestamp"); !timestamp.empty()) {
    const auto seconds = ParseSeconds(timestamp);
    if (!seconds)
      return UsageError(err, &command, "--timestamp " + timestamp + ": not a number of seconds since 1970");
    request.Timestamp = *seconds;
  }
  if (const std::string expires = Option(words, "--expires"); !expires.empty()) {
    request.ExpiresAfter = ParseDuration(expires);
    if (!request.ExpiresAfter)
      return UsageError(err, &command,
                        "--expires " + expires + ": not a duration such as 30d, 12h, 2w or 3600 (seconds)");
    // Compares with the room left above the timestamp, since adding the two could overflow. A
    // timestamp of 9223372036854775000 leaves 807 seconds, so "--expires 900" is refused.
    if (*request.ExpiresAfter > std::numeric_limits<std::int64_t>::max() - request.Timestamp)
      return UsageError(err, &command,
                        "--expires " + expires + ": ends past the last time a catalog can give");
    if (request.SecretKey.empty())
      return UsageError(err, &command, "--expires needs --key: only a signed catalog expires");
  }
  return BuildRelease(request, out, err);
}

PublishStatus Verify(const CommandSpec& command, const Words& words, std::ostream& out, std::ostream& err) {
  if (words.Positional.size() != 1) return UsageError(err, &command, "verify takes one tree");
  VerifyRequest request;
  request.Tree = words.Positional[0];
  request.PublicKey = Option(words, "--key");
  request.Product = Option(words, "--product");
  // Verify has no option for the time, so the check always runs against the clock.
  request.Now = static_cast<std::int64_t>(std::time(nullptr));
  return VerifyTree(request, out);
}

// Key files go to the current folder under minisign's usual names unless options say otherwise. A
// password source given together with --no-password is passed on but not used by MakeKeyPair.
PublishStatus Keygen(const CommandSpec& command, const Words& words, std::ostream& out, std::ostream& err) {
  if (!words.Positional.empty()) return UsageError(err, &command, "keygen takes no folder");
  std::string error;
  if (!MakeKeyPair(Option(words, "--secret-key", "minisign.key"),
                   Option(words, "--public-key", "minisign.pub"), Password(words),
                   words.Options.count("--no-password") > 0, out, error)) {
    err << "tarvik-publish: " << error << "\n";
    return PublishStatus::kRefused;
  }
  return PublishStatus::kDone;
}

// The pointer leads into the static table and stays valid; it is null for an unknown name.
const CommandSpec* FindCommand(const std::string& name) {
  const auto& commands = Commands();
  const auto found = std::find_if(commands.begin(), commands.end(),
                                  [&](const CommandSpec& command) { return name == command.Name; });
  return found == commands.end() ? nullptr : &*found;
}

PublishStatus PrintVersion(std::ostream& out) {
  out << "tarvik-publish " << TARVIK_VERSION << "\n";
  return PublishStatus::kDone;
}

}  // namespace

// `args` starts with the command, without the program's name. Each path gives a status, and
// exceptions derived from std::exception that a command throws are turned into kRefused with their
// message on `err`.
PublishStatus RunPublish(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return UsageError(err, nullptr, "no command");
  const std::string& first = args[0];
  if (first == "--version") return PrintVersion(out);
  // "help build" and "--help build" both print the help of build; words after the second are
  // ignored.
  if (first == "--help" || first == "help") {
    const CommandSpec* command = args.size() > 1 ? FindCommand(args[1]) : nullptr;
    if (args.size() > 1 && !command) return UsageError(err, nullptr, "unknown command " + args[1]);
    out << (command ? CommandHelp(*command) : GeneralHelp());
    return PublishStatus::kDone;
  }
  const CommandSpec* command = FindCommand(first);
  if (!command) return UsageError(err, nullptr, "unknown command " + first);
  // --help and --version answer before anything else is looked at, as a
  // maker who asks for them may have the rest wrong.
  const auto end = std::find(args.begin() + 1, args.end(), "--");
  if (std::find(args.begin() + 1, end, "--help") != end) {
    out << CommandHelp(*command);
    return PublishStatus::kDone;
  }
  if (std::find(args.begin() + 1, end, "--version") != end) return PrintVersion(out);
  std::string error;
  const std::optional<Words> words = Split(*command, args, error);
  if (!words) return UsageError(err, command, error);
  try {
    if (first == "build") return Build(*command, *words, out, err);
    if (first == "verify") return Verify(*command, *words, out, err);
    // FindCommand has already limited `first` to the table's names, so what is left here is
    // keygen. A further command in the table needs its own test above this line, or it would run
    // Keygen.
    return Keygen(*command, *words, out, err);
  } catch (const std::exception& failure) {
    err << "tarvik-publish: " << failure.what() << "\n";
    return PublishStatus::kRefused;
  }
}
