/*
 * Starts FcInit on its own thread at construction; Wait joins it once.
 */
#include "app/font_preload.h"

#include <fontconfig/fontconfig.h>

FontConfigPreload::FontConfigPreload() : loader_([] { FcInit(); }) {}

void FontConfigPreload::Wait() {
  if (loader_.joinable()) loader_.join();
}
