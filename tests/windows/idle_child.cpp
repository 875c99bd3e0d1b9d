// A program that only waits, so a test can find it among the running
// processes under whatever file name it was copied to. It ends by itself
// after a minute should the test that started it fail to end it.
#include <windows.h>

int main() {
  Sleep(60000);
  return 0;
}
