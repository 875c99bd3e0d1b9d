#include "app/message_box.h"

#include <QMessageBox>
#include <QString>

namespace {

std::function<void(MessageIcon, const std::string&)>& Interceptor() {
  static std::function<void(MessageIcon, const std::string&)> interceptor;
  return interceptor;
}

}  // namespace

void ShowMessageBox(QWidget* parent, MessageIcon icon, const std::string& text) {
  if (Interceptor()) {
    Interceptor()(icon, text);
    return;
  }
  QMessageBox box(icon == MessageIcon::Stop ? QMessageBox::Critical : QMessageBox::NoIcon,
                  QString::fromUtf8(kApplicationTitle), QString::fromLocal8Bit(text), QMessageBox::Ok, parent);
  box.exec();
}

void SetMessageBoxInterceptor(std::function<void(MessageIcon icon, const std::string& text)> interceptor) {
  Interceptor() = std::move(interceptor);
}
