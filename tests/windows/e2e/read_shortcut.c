/* Prints a shortcut's target, its working folder and its arguments, one a
   line, as the shell reads them: the end-to-end run checks the Start-menu
   entry the installer made. Exit status 1 when it cannot be read. */
#define COBJMACROS
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <stdio.h>

int wmain(int argc, wchar_t** argv) {
  IShellLinkW* link = NULL;
  IPersistFile* file = NULL;
  wchar_t text[MAX_PATH * 2];
  char line[MAX_PATH * 8];
  int status = 1;
  if (argc != 2 || FAILED(CoInitialize(NULL))) return 2;
  if (SUCCEEDED(CoCreateInstance(&CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, &IID_IShellLinkW, (void**)&link)) &&
      SUCCEEDED(IShellLinkW_QueryInterface(link, &IID_IPersistFile, (void**)&file)) &&
      SUCCEEDED(IPersistFile_Load(file, argv[1], STGM_READ))) {
    /* UTF-8 on the way out, whatever the console's code page. */
    if (SUCCEEDED(IShellLinkW_GetPath(link, text, MAX_PATH * 2, NULL, SLGP_RAWPATH))) {
      WideCharToMultiByte(CP_UTF8, 0, text, -1, line, sizeof line, NULL, NULL);
      printf("%s\n", line);
    }
    if (SUCCEEDED(IShellLinkW_GetWorkingDirectory(link, text, MAX_PATH * 2))) {
      WideCharToMultiByte(CP_UTF8, 0, text, -1, line, sizeof line, NULL, NULL);
      printf("%s\n", line);
    }
    if (SUCCEEDED(IShellLinkW_GetArguments(link, text, MAX_PATH * 2))) {
      WideCharToMultiByte(CP_UTF8, 0, text, -1, line, sizeof line, NULL, NULL);
      printf("%s\n", line);
    }
    status = 0;
  }
  if (file) IPersistFile_Release(file);
  if (link) IShellLinkW_Release(link);
  CoUninitialize();
  return status;
}
