// Start-up of tarvik-cli: one unattended upgrade run on the console.
#pragma once

class QCoreApplication;

/// Runs the command line in `application` and returns the exit status that
/// --help documents.
int RunCommandLine(QCoreApplication& application);
