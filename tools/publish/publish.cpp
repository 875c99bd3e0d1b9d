/*
 * The command line of the publishing tool. RunPublish picks a command by the first word; Build,
 * Verify and Keygen let Split sort the remaining words, then hand the values to BuildRelease,
 * VerifyTree or MakeKeyPair. A mistake in the words ends in Usage, which prints the reason with
 * the usage text, while a std::exception thrown by a command becomes a message and kRefused.
 */
#include "tools/publish/publish.h"

#include <charconv>
#include <ctime>
#include <exception>
#include <map>
#include <set>

namespace {

constexpr char kUsage[] =
    "usage:\n"
    "  tarvik-publish build RELEASE-FOLDER --product NAME.exe --out TREE [--key minisign.key]\n"
    "                 [--previous OLD-TREE] [--expires 30d] [--names NAMES-FILE] [--timestamp SECONDS]\n"
    "                 [--password-env VARIABLE | --password-file FILE]\n"
    "  tarvik-publish verify TREE [--key minisign.pub] [--product NAME.exe]\n"
    "  tarvik-publish keygen [--secret-key minisign.key] [--public-key minisign.pub]\n"
    "                 [--no-password | --password-env VARIABLE | --password-file FILE]\n";

// One command's words: its positional arguments and its "--name value"
// options (a flag has no value).
struct Words {
  std::vector<std::string> positional;
  // The keys keep their dashes, as in "--out". A flag has an empty value, so its presence is
  // tested with count().
  std::map<std::string, std::string> options;
};

// Sorts the words after the command, which is args[0]; options and positional words may come in
// any order. `valued` and `flags` list the option names that the calling command accepts, and any
// other word starting with "--" is an error.
std::optional<Words> Split(const std::vector<std::string>& args, const std::set<std::string>& valued,
                           const std::set<std::string>& flags, std::string& error) {
  Words words;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--")) {
      words.positional.push_back(arg);
      continue;
    }
    if (words.options.count(arg)) {
      error = arg + " is given twice";
      return std::nullopt;
    }
    if (flags.count(arg)) {
      // Indexing alone creates the entry with an empty value.
      words.options[arg];
    } else if (!valued.count(arg)) {
      error = "unknown option " + arg;
      return std::nullopt;
    } else if (i + 1 == args.size()) {
      error = arg + " needs a value";
      return std::nullopt;
    } else {
      // The next word is the value whatever it looks like: in "--out --key" the text "--key" is
      // the value of --out. The increment keeps the loop from seeing it again.
      words.options[arg] = args[++i];
    }
  }
  return words;
}

// `otherwise` stands in only for an option that is absent; one given with an empty value returns
// that empty value.
std::string Option(const Words& words, const std::string& name, const std::string& otherwise = "") {
  const auto found = words.options.find(name);
  return found == words.options.end() ? otherwise : found->second;
}

// "30d", "12h", "90m", "3600s", "2w", or plain seconds.
std::optional<std::int64_t> ParseDuration(const std::string& text) {
  static const std::map<char, std::int64_t> kUnits = {
      {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 604800}};
  std::int64_t unit = 1;
  std::string_view digits = text;
  // A known last letter sets the unit and is cut off: "90m" leaves "90" with unit 60 and gives
  // 5400. An unknown letter stays in the digits and makes the parse stop short, which is refused.
  if (!digits.empty() && kUnits.count(digits.back())) {
    unit = kUnits.at(digits.back());
    digits.remove_suffix(1);
  }
  std::int64_t count = 0;
  const auto [end, code] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // Dividing the limit by the unit, instead of multiplying first, rules out overflow and keeps the
  // result at 2^40 seconds or less. For weeks the largest count is 1817975. Zero and negative
  // counts are refused.
  if (digits.empty() || code != std::errc{} || end != digits.data() + digits.size() || count <= 0 ||
      count > (std::int64_t{1} << 40) / unit) {
    return std::nullopt;
  }
  return count * unit;
}

std::optional<std::int64_t> ParseSeconds(const std::string& text) {
  std::int64_t seconds = 0;
  const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Zero is allowed here, unlike in a duration; "-5" parses as a number and is refused by its
  // sign.
  if (text.empty() || code != std::errc{} || end != text.data() + text.size() || seconds < 0)
    return std::nullopt;
  return seconds;
}

// Both fields may be filled; GetPassword then takes the variable.
PasswordSource Password(const Words& words) {
  return {Option(words, "--password-env"), Option(words, "--password-file")};
}

PublishStatus Usage(std::ostream& err, const std::string& error) {
  err << "tarvik-publish: " << error << "\n" << kUsage;
  return PublishStatus::kUsage;
}

PublishStatus Build(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string error;
  const auto words = Split(args,
                           {"--product", "--out", "--key", "--previous", "--expires", "--names",
                            "--timestamp", "--password-env", "--password-file"},
                           {}, error);
  if (!words) return Usage(err, error);
  if (words->positional.size() != 1) return Usage(err, "build takes one release folder");
  BuildRequest request;
  request.releaseFolder = words->positional[0];
  request.product = Option(*words, "--product");
  request.outTree = Option(*words, "--out");
  // Option gives an empty text for a missing option, so an absent value and an empty one are
  // refused alike.
  if (request.product.empty() || request.outTree.empty())
    return Usage(err, "build needs --product and --out");
  request.secretKey = Option(*words, "--key");
  request.password = Password(*words);
  request.previousTree = Option(*words, "--previous");
  request.namesFile = Option(*words, "--names");
  if (const std::string expires = Option(*words, "--expires"); !expires.empty()) {
    request.expiresAfter = ParseDuration(expires);
    if (!request.expiresAfter)
      return Usage(err, "--expires " + expires + ": not a duration such as 30d, 12h or 3600");
    // Relies on request.secretKey having been filled in above.
    if (request.secretKey.empty()) return Usage(err, "--expires needs --key: only a signed catalog expires");
  }
  // The clock is only the default. A given --timestamp replaces it, so that builds at different
  // times can carry the same one.
  request.timestamp = static_cast<std::int64_t>(std::time(nullptr));
  if (const std::string timestamp = Option(*words, "--timestamp"); !timestamp.empty()) {
    const auto seconds = ParseSeconds(timestamp);
    if (!seconds) return Usage(err, "--timestamp " + timestamp + ": not a number of seconds since 1970");
    request.timestamp = *seconds;
  }
  return BuildRelease(request, out, err);
}

PublishStatus Verify(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string error;
  const auto words = Split(args, {"--key", "--product"}, {}, error);
  if (!words) return Usage(err, error);
  if (words->positional.size() != 1) return Usage(err, "verify takes one tree");
  VerifyRequest request;
  request.tree = words->positional[0];
  request.publicKey = Option(*words, "--key");
  request.product = Option(*words, "--product");
  request.now = static_cast<std::int64_t>(std::time(nullptr));
  return VerifyTree(request, out);
}

PublishStatus Keygen(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string error;
  const auto words = Split(args, {"--secret-key", "--public-key", "--password-env", "--password-file"},
                           {"--no-password"}, error);
  if (!words) return Usage(err, error);
  if (!words->positional.empty()) return Usage(err, "keygen takes no folder");
  // Without the options, both files go to the working directory under the names shown in the usage
  // text. A failure here is not a mistake in the words, so the reason is printed without the usage
  // text.
  if (!MakeKeyPair(Option(*words, "--secret-key", "minisign.key"),
                   Option(*words, "--public-key", "minisign.pub"), Password(*words),
                   words->options.count("--no-password") > 0, out, error)) {
    err << "tarvik-publish: " << error << "\n";
    return PublishStatus::kRefused;
  }
  return PublishStatus::kDone;
}

}  // namespace

PublishStatus RunPublish(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // `args` starts with the command itself; the program's name is not part of it.
  if (args.empty()) return Usage(err, "no command");
  try {
    if (args[0] == "build") return Build(args, out, err);
    if (args[0] == "verify") return Verify(args, out, err);
    if (args[0] == "keygen") return Keygen(args, out, err);
    // Help that was asked for goes to `out` and counts as success, whereas Usage writes the same
    // text to `err`.
    if (args[0] == "--help" || args[0] == "help") {
      out << kUsage;
      return PublishStatus::kDone;
    }
  } catch (const std::exception& error) {
    err << "tarvik-publish: " << error.what() << "\n";
    return PublishStatus::kRefused;
  }
  return Usage(err, "unknown command " + args[0]);
}
