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
    : Options(options), Out(out), In(in) {}

void ConsoleView::Emit(const char* event, std::initializer_list<std::pair<const char*, std::string>> texts,
                       std::initializer_list<std::pair<const char*, std::int64_t>> numbers) {
  QJsonObject object;
  object.insert(QStringLiteral("event"), QString::fromLatin1(event));
  for (const auto& [name, text] : texts) object.insert(QString::fromLatin1(name), FromLocal(text));
  for (const auto& [name, number] : numbers) object.insert(QString::fromLatin1(name), qint64(number));
  if (!Product.empty()) object.insert(QStringLiteral("product"), FromLocal(Product));
  if (Line) {
    object.insert(QStringLiteral("file"), FromLocal(Line->FileName));
    object.insert(QStringLiteral("archive"), FromLocal(Line->Archive));
    object.insert(QStringLiteral("installed"), FromLocal(Line->InstalledVersion));
    object.insert(QStringLiteral("new"), FromLocal(Line->CatalogVersion));
  }
  const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
  std::fprintf(Out, "%s\n", line.constData());
  std::fflush(Out);
}

void ConsoleView::ClearProgressLine() {
  if (!ProgressShown) return;
  std::fputs("\r\033[K", Out);
  ProgressShown = false;
}

void ConsoleView::PrintLine(int priority, const std::string& line) {
  ClearProgressLine();
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about
  // "<" + std::to_string(...).
  std::string text;
  if (Options.JournalOut) {
    text += '<';
    text += std::to_string(priority);
    text += '>';
  }
  text += line;
  text += '\n';
  WriteText(Out, text);
}

void ConsoleView::SetStatusText(int panel, const std::string& text, TextKind kind) {
  // Panel 1 carries attempt numbers and byte counts: the progress line and
  // the progress events say that better.
  if (panel != 0 || text.empty() || text == Panel0) {
    if (panel == 0) Panel0 = text;
    return;
  }
  Panel0 = text;
  if (Options.Json) {
    Emit("status", {{"text", text}});
  } else {
    // A failure in panel 0 is the run's end.
    PrintLine(kind == TextKind::Failure ? kError : kInfo, text);
  }
}

void ConsoleView::AddMessage(const std::string& text, TextKind kind) {
  Panel0.clear();
  if (Options.Json) {
    Emit("message", {{"text", text}});
  } else {
    // A line that failed leaves the run going.
    PrintLine(kind == TextKind::Failure ? kWarning : kNotice, text);
  }
}

void ConsoleView::ShowModalMessage(const std::string& text) {
  const bool ask = Options.CanAsk && !Options.AssumeYes;
  if (Options.Json) {
    Emit("running", {{"text", text}});
  } else {
    PrintLine(kWarning, text);
  }
  if (!ask) return;
  if (!Options.Json) std::fputs("Press Enter to go on: ", Out);
  std::fflush(Out);
  for (int c = std::fgetc(In); c != EOF && c != '\n'; c = std::fgetc(In)) {
  }
}

void ConsoleView::ShowWarningMessage(const std::string& text) { ShowError(text); }

void ConsoleView::ShowTransferProgress(const std::string& item, std::int64_t have, std::int64_t size) {
  if (item != ProgressItem) {
    ProgressItem = item;
    SinceItemStart.start();
    SinceProgress.invalidate();
  }
  const bool done = size >= 0 && have >= size;
  if (SinceProgress.isValid() && SinceProgress.elapsed() < kProgressIntervalMs && !done) return;
  SinceProgress.start();
  if (Options.Json) {
    Emit("progress", {{"item", item}}, {{"have", have}, {"size", size}});
    return;
  }
  if (!Options.Progress) return;
  std::string line = item + "  " + Amount(have);
  if (size > 0) {
    line += " of " + Amount(size) + "  " + std::to_string(have * 100 / size) + " %";
  }
  const qint64 ms = SinceItemStart.elapsed();
  if (ms > 0) line += "  " + Amount(have * 1000 / ms) + "/s";
  WriteText(Out, "\r\033[K" + line);
  ProgressShown = true;
}

void ConsoleView::ShowProduct(const std::string& name, const std::string& displayName,
                              const std::string& installFolder) {
  if (Options.Json) {
    Emit("product", {{"name", name}, {"display-name", displayName}, {"install-folder", installFolder}});
  } else {
    PrintLine(kInfo, name + "\t" + displayName + "\t" + installFolder);
  }
}

void ConsoleView::ShowError(const std::string& text) {
  ClearProgressLine();
  if (Options.Json) {
    Emit("error", {{"text", text}});
  } else {
    std::string line = Options.JournalErr ? "<3>" : "";
    line += "tarvik-cli: ";
    line += text;
    line += '\n';
    WriteText(stderr, line);
  }
}

void ConsoleView::RunEnded(RunEnd end) {
  End_ = end;
  Line.reset();
  ClearProgressLine();
  if (Options.Json)
    Emit("end", {{"result", RunEndName(end)}}, {{"exit", static_cast<int>(ExitStatusOf(end))}});
  QCoreApplication::exit(0);
}

void ConsoleView::ShowLine(LineStage stage, const LineFacts& line) {
  if (stage == LineStage::Installing) {
    Line = line;
  } else if (stage == LineStage::Done) {
    Line.reset();
  } else if (Options.Json) {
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
  if (Options.Json) {
    Emit("cause", {{"text", cause}});
  } else if (Options.Verbose) {
    PrintLine(kInfo, "Cause: " + cause);
  }
}

void ConsoleView::BeginRun(const std::string& name, const std::string& displayName, bool headed) {
  Product = name;
  End_.reset();
  Line.reset();
  Panel0.clear();
  if (!headed) return;
  if (Options.Json) {
    Emit("product", {{"name", name}, {"display-name", displayName}});
  } else {
    PrintLine(kNotice, "Product " + name + " (" + displayName + ")");
  }
}

void ConsoleView::EndWithoutRun(int status, const char* result) {
  Product.clear();
  if (Options.Json) Emit("end", {{"result", result}}, {{"exit", status}});
}

void ConsoleView::ShowStopped(const std::string& signal) {
  End_ = RunEnd::Stopped;
  ClearProgressLine();
  const std::string text = "Stopped by " + signal;
  if (Options.Json) {
    Emit("status", {{"text", text}});
    Emit("end", {{"result", RunEndName(RunEnd::Stopped)}},
         {{"exit", static_cast<int>(ExitStatusOf(RunEnd::Stopped))}});
  } else {
    PrintLine(kNotice, text);
  }
}
