/* A sample product's program: it only waits, so that a run can find it
   running; it ends by itself after two minutes. */
#include <windows.h>

int main(void) {
  Sleep(120000);
  return 0;
}
