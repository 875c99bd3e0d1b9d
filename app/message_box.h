// The program's message boxes, with a seam that lets tests answer them.
#pragma once

#include <functional>
#include <string>

class QMessageBox;
class QWidget;

/// The application title: the caption of every message box.
inline constexpr char kApplicationTitle[] = "Quenbrix Program Upgrader";

enum class MessageIcon { None, Warning, Stop };

/// Shows a modal box captioned with the application title, with one OK
/// button, over `parent`, and returns when it is closed. The text is shown
/// as it stands, never read as markup: it may hold names from a catalog.
void ShowMessageBox(QWidget* parent, MessageIcon icon, const std::string& text);

/// Tests install a function that receives every box, built as it would be
/// shown, instead of showing it; an empty function restores the real boxes.
void SetMessageBoxInterceptor(std::function<void(QMessageBox& box)> interceptor);
