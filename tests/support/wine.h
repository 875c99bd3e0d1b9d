// Whether a test runs under Wine, for the few places where Wine is known to
// behave unlike Windows.
#pragma once

/// True in a Windows program that Wine runs; false elsewhere.
bool UnderWine();
