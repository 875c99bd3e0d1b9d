// Start-up of tarvik-cli: one unattended upgrade run on the console.
#pragma once

class QCoreApplication;

/// Runs the command line `argc`/`argv` (that of `application`) and returns
/// the exit status that --help documents. PRODUCT is taken as the bytes
/// given.
int RunCommandLine(QCoreApplication& application, int argc, const char* const* argv);
