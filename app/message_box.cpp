#include "app/message_box.h"

#include <QMessageBox>
#include <QString>

#include "app/window_text.h"

namespace {

std::function<void(QMessageBox&)>& Interceptor() {
  static std::function<void(QMessageBox&)> interceptor;
  return interceptor;
}

}  // namespace

void ShowMessageBox(QWidget* parent, MessageIcon icon, const std::string& text) {
  const QMessageBox::Icon shown = icon == MessageIcon::Stop      ? QMessageBox::Critical
                                  : icon == MessageIcon::Warning ? QMessageBox::Warning
                                                                 : QMessageBox::NoIcon;
  QMessageBox box(shown, QString::fromUtf8(kApplicationTitle), ToWindowText(text), QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  if (Interceptor()) {
    Interceptor()(box);
    return;
  }
  box.exec();
}

void SetMessageBoxInterceptor(std::function<void(QMessageBox& box)> interceptor) {
  Interceptor() = std::move(interceptor);
}
