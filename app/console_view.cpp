#include "app/console_view.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "app/exit_status.h"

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

}  // namespace

ConsoleView::ConsoleView(ConsoleOptions options, std::FILE* out, std::FILE* in)
    : Options(options), Out(out), In(in) {}

void ConsoleView::Emit(const char* event, std::initializer_list<std::pair<const char*, std::string>> texts,
                       std::initializer_list<std::pair<const char*, std::int64_t>> numbers) {
  QJsonObject object;
  object.insert(QStringLiteral("event"), QString::fromLatin1(event));
  for (const auto& [name, text] : texts) object.insert(QString::fromLatin1(name), FromLocal(text));
  for (const auto& [name, number] : numbers) object.insert(QString::fromLatin1(name), qint64(number));
  const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
  std::fprintf(Out, "%s\n", line.constData());
  std::fflush(Out);
}

void ConsoleView::ClearProgressLine() {
  if (!ProgressShown) return;
  std::fputs("\r\033[K", Out);
  ProgressShown = false;
}

void ConsoleView::PrintLine(const std::string& line) {
  ClearProgressLine();
  std::fprintf(Out, "%s\n", line.c_str());
  std::fflush(Out);
}

void ConsoleView::SetStatusText(int panel, const std::string& text) {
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
    PrintLine(text);
  }
}

void ConsoleView::AddMessage(const std::string& text) {
  Panel0.clear();
  if (Options.Json) {
    Emit("message", {{"text", text}});
  } else {
    PrintLine(text);
  }
}

void ConsoleView::ShowModalMessage(const std::string& text) {
  const bool ask = Options.CanAsk && !Options.AssumeYes;
  if (Options.Json) {
    Emit("running", {{"text", text}});
  } else {
    PrintLine(text);
  }
  if (!ask) return;
  if (!Options.Json) std::fputs("Press Enter to go on: ", Out);
  std::fflush(Out);
  for (int c = std::fgetc(In); c != EOF && c != '\n'; c = std::fgetc(In)) {
  }
}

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
  std::fprintf(Out, "\r\033[K%s", line.c_str());
  std::fflush(Out);
  ProgressShown = true;
}

void ConsoleView::ShowProduct(const std::string& name, const std::string& displayName,
                              const std::string& installFolder) {
  if (Options.Json) {
    Emit("product", {{"name", name}, {"display-name", displayName}, {"install-folder", installFolder}});
  } else {
    PrintLine(name + "\t" + displayName + "\t" + installFolder);
  }
}

void ConsoleView::ShowError(const std::string& text) {
  ClearProgressLine();
  if (Options.Json) {
    Emit("error", {{"text", text}});
  } else {
    std::fprintf(stderr, "tarvik-cli: %s\n", text.c_str());
  }
}

void ConsoleView::RunEnded(tRunEnd end) {
  End_ = end;
  ClearProgressLine();
  if (Options.Json)
    Emit("end", {{"result", RunEndName(end)}}, {{"exit", static_cast<int>(ExitStatusOf(end))}});
  QCoreApplication::exit(0);
}

void ConsoleView::ShowStopped(const std::string& signal) {
  End_ = tRunEnd::Stopped;
  ClearProgressLine();
  const std::string text = "Stopped by " + signal;
  if (Options.Json) {
    Emit("status", {{"text", text}});
    Emit("end", {{"result", RunEndName(tRunEnd::Stopped)}},
         {{"exit", static_cast<int>(ExitStatusOf(tRunEnd::Stopped))}});
  } else {
    PrintLine(text);
  }
}
