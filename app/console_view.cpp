/*
 * Turns the calls of an upgrade run into console output, as text through PrintLine() or as JSON
 * through Emit(). RunProducts() calls BeginRun() before each product, enters the event loop unless
 * End() is already set, and reads the result from End() after the loop. RunEnded() sets that
 * result and leaves the loop; ShowStopped() sets it when a signal came first. The product and the
 * line being installed are kept between calls, so that JSON events can name them. Text output must
 * erase a shown progress line before it prints anything else.
 */
#include "app/console_view.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "app/exit_status.h"
#include "app/terminal.h"

namespace {

// Repaints of the progress line at most this often.
constexpr qint64 kProgressIntervalMs = 200;

// The length is passed along, so a NUL byte inside the text does not cut it short.
QString FromLocal(const std::string& text) {
  return QString::fromLocal8Bit(text.data(), qsizetype(text.size()));
}

std::string Amount(std::int64_t bytes) {
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
  } else if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  }
  return text;
}

// The journal's priorities (syslog's levels) of the lines a run prints.
constexpr int kError = 3;
constexpr int kWarning = 4;
constexpr int kNotice = 5;
constexpr int kInfo = 6;

}  // namespace

ConsoleView::ConsoleView(ConsoleOptions options, std::FILE* out, std::FILE* in)
    : options_(options), out_(out), in_(in) {}

// Inserting replaces an equal key, so an event's own names must differ from "event" and from the
// product and line keys added below.
void ConsoleView::Emit(const char* event, std::initializer_list<std::pair<const char*, std::string>> texts,
                       std::initializer_list<std::pair<const char*, std::int64_t>> numbers) {
  QJsonObject object;
  object.insert(QStringLiteral("event"), QString::fromLatin1(event));
  for (const auto& [name, text] : texts) object.insert(QString::fromLatin1(name), FromLocal(text));
  for (const auto& [name, number] : numbers) object.insert(QString::fromLatin1(name), qint64(number));
  if (!product_.empty()) object.insert(QStringLiteral("product"), FromLocal(product_));
  if (line_) {
    object.insert(QStringLiteral("file"), FromLocal(line_->FileName));
    object.insert(QStringLiteral("archive"), FromLocal(line_->Archive));
    object.insert(QStringLiteral("installed"), FromLocal(line_->InstalledVersion));
    object.insert(QStringLiteral("new"), FromLocal(line_->CatalogVersion));
  }
  // Compact JSON has no line breaks and escapes those inside texts, so one event is exactly one
  // line.
  const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
  std::fprintf(out_, "%s\n", line.constData());
  // Without the flush, events for a pipe would sit in the stdio buffer and reach the reading tool
  // late.
  std::fflush(out_);
}

void ConsoleView::ClearProgressLine() {
  if (!progressShown_) return;
  // Goes back to column 0 and erases to the end of the line; the progress line was written without
  // a newline, so the cursor is still on it.
  std::fputs("\r\033[K", out_);
  progressShown_ = false;
}

void ConsoleView::PrintLine(int priority, const std::string& line) {
  ClearProgressLine();
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about
  // "<" + std::to_string(...).
  std::string text;
  // The journal takes a leading "<4>" as the priority of the line, so the prefix has to come
  // before the text.
  if (options_.JournalOut) {
    text += '<';
    text += std::to_string(priority);
    text += '>';
  }
  text += line;
  text += '\n';
  WriteText(out_, text);
}

void ConsoleView::SetStatusText(int panel, const std::string& text, TextKind kind) {
  // Panel 1 carries attempt numbers and byte counts: the progress line and
  // the progress events say that better.
  if (panel != 0 || text.empty() || text == panel0_) {
    // An empty text prints nothing but is remembered: "A", "A" prints once, while "A", "", "A"
    // prints twice.
    if (panel == 0) panel0_ = text;
    return;
  }
  panel0_ = text;
  if (options_.Json) {
    Emit("status", {{"text", text}});
  } else {
    // A failure in panel 0 is the run's end.
    PrintLine(kind == TextKind::Failure ? kError : kInfo, text);
  }
}

void ConsoleView::AddMessage(const std::string& text, TextKind kind) {
  // Forgets the last status, so the same status is printed again when it follows a message.
  panel0_.clear();
  if (options_.Json) {
    Emit("message", {{"text", text}});
  } else {
    // A line that failed leaves the run going.
    PrintLine(kind == TextKind::Failure ? kWarning : kNotice, text);
  }
}

void ConsoleView::ShowModalMessage(const std::string& text) {
  const bool ask = options_.CanAsk && !options_.AssumeYes;
  if (options_.Json) {
    Emit("running", {{"text", text}});
  } else {
    PrintLine(kWarning, text);
  }
  if (!ask) return;
  // In JSON mode the prompt is left out, since it would break the one-object-per-line output; the
  // wait for Enter still happens.
  if (!options_.Json) std::fputs("Press Enter to go on: ", out_);
  std::fflush(out_);
  // Reads the whole typed line, so that no rest of it answers a later question; end of input also
  // counts as going on.
  for (int c = std::fgetc(in_); c != EOF && c != '\n'; c = std::fgetc(in_)) {
  }
}

void ConsoleView::ShowWarningMessage(const std::string& text) { ShowError(text); }

void ConsoleView::ShowTransferProgress(const std::string& item, std::int64_t have, std::int64_t size) {
  if (item != progressItem_) {
    progressItem_ = item;
    sinceItemStart_.start();
    // An invalid timer lets the first report of a new item through at once.
    sinceProgress_.invalidate();
  }
  // The final report skips the interval, so the last state shown is the complete one. A negative
  // size never counts as done.
  const bool done = size >= 0 && have >= size;
  if (sinceProgress_.isValid() && sinceProgress_.elapsed() < kProgressIntervalMs && !done) return;
  sinceProgress_.start();
  if (options_.Json) {
    Emit("progress", {{"item", item}}, {{"have", have}, {"size", size}});
    return;
  }
  if (!options_.Progress) return;
  std::string line = item + "  " + Amount(have);
  // Keeps a zero or negative size out of the division. 1536 of 4096 bytes shows "1.5 KiB of 4.0
  // KiB  37 %", rounded down.
  if (size > 0) {
    line += " of " + Amount(size) + "  " + std::to_string(have * 100 / size) + " %";
  }
  const qint64 ms = sinceItemStart_.elapsed();
  // The average since the item's first report: 5000000 bytes after 2000 ms give "2.4 MiB/s".
  if (ms > 0) line += "  " + Amount(have * 1000 / ms) + "/s";
  WriteText(out_, "\r\033[K" + line);
  progressShown_ = true;
}

void ConsoleView::ShowProduct(const std::string& name, const std::string& displayName,
                              const std::string& installFolder) {
  if (options_.Json) {
    Emit("product", {{"name", name}, {"display-name", displayName}, {"install-folder", installFolder}});
  } else {
    PrintLine(kInfo, name + "\t" + displayName + "\t" + installFolder);
  }
}

void ConsoleView::ShowError(const std::string& text) {
  ClearProgressLine();
  if (options_.Json) {
    Emit("error", {{"text", text}});
  } else {
    // Standard error has its own journal flag, because the two streams can be redirected
    // separately.
    std::string line = options_.JournalErr ? "<3>" : "";
    line += "tarvik-cli: ";
    line += text;
    line += '\n';
    WriteText(stderr, line);
  }
}

void ConsoleView::RunEnded(RunEnd end) {
  end_ = end;
  // Dropped before the event is sent, so "end" names the product but no file.
  line_.reset();
  ClearProgressLine();
  if (options_.Json)
    Emit("end", {{"result", RunEndName(end)}}, {{"exit", static_cast<int>(ExitStatusOf(end))}});
  // Only leaves the event loop; the 0 is not the program's status. With no loop running this does
  // nothing, which is why RunProducts() checks End() before entering one.
  QCoreApplication::exit(0);
}

void ConsoleView::ShowLine(LineStage stage, const LineFacts& line) {
  if (stage == LineStage::Installing) {
    // Until Done, each JSON event carries this line's file, archive and versions.
    line_ = line;
  } else if (stage == LineStage::Done) {
    line_.reset();
  } else if (options_.Json) {
    Emit("would-upgrade", {{"file", line.FileName},
                           {"archive", line.Archive},
                           {"display-name", line.DisplayName},
                           {"installed", line.InstalledVersion},
                           {"new", line.CatalogVersion}});
  } else {
    PrintLine(kInfo, "Would upgrade " + line.DisplayName + ": " + line.FileName + " " +
                         line.InstalledVersion + " -> " +
                         (line.CatalogVersion.empty() ? "any version" : line.CatalogVersion) + " (" +
                         line.Archive + ")");
  }
}

void ConsoleView::ShowCause(const std::string& cause) {
  if (options_.Json) {
    Emit("cause", {{"text", cause}});
  } else if (options_.Verbose) {
    PrintLine(kInfo, "Cause: " + cause);
  }
}

void ConsoleView::BeginRun(const std::string& name, const std::string& displayName, bool headed) {
  product_ = name;
  end_.reset();
  line_.reset();
  // Lets a product's first status print even if it equals the previous product's last.
  panel0_.clear();
  if (!headed) return;
  if (options_.Json) {
    Emit("product", {{"name", name}, {"display-name", displayName}});
  } else {
    PrintLine(kNotice, "Product " + name + " (" + displayName + ")");
  }
}

void ConsoleView::EndWithoutRun(int status, const char* result) {
  // Keeps the closing event of an --all run from being credited to the last product.
  product_.clear();
  if (options_.Json) Emit("end", {{"result", result}}, {{"exit", status}});
}

void ConsoleView::ShowStopped(const std::string& signal) {
  // RunProducts() calls this only while End() is empty, so a product that has already ended gets
  // no second "end" event.
  end_ = RunEnd::Stopped;
  ClearProgressLine();
  const std::string text = "Stopped by " + signal;
  if (options_.Json) {
    Emit("status", {{"text", text}});
    Emit("end", {{"result", RunEndName(RunEnd::Stopped)}},
         {{"exit", static_cast<int>(ExitStatusOf(RunEnd::Stopped))}});
  } else {
    PrintLine(kNotice, text);
  }
}
