// Lets the server end a connection with a reset, as a refusing peer would.
#pragma once

#include <QtGlobal>

/// Makes closing `descriptor` reset the connection (SO_LINGER with a zero
/// timeout) instead of ending it in order. A failure leaves an orderly close.
void SetResetOnClose(qintptr descriptor);
