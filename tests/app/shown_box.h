// What a message box shows its reader, for the tests that answer the boxes
// instead of showing them.
#pragma once

#include <QMessageBox>
#include <QTextDocumentFragment>
#include <string>

struct ShownBox {
  std::string caption;
  QMessageBox::Icon icon;
  std::string text;  // as the reader sees it: markup, where the box renders it, is gone
};

inline ShownBox Shown(const QMessageBox& box) {
  const QString text = box.text();
  const bool rendered =
      box.textFormat() == Qt::RichText || (box.textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
  const QString seen = rendered ? QTextDocumentFragment::fromHtml(text).toPlainText() : text;
  return {box.windowTitle().toStdString(), box.icon(), seen.toLocal8Bit().toStdString()};
}
