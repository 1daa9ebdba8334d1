#include "app/executable_path.h"

#include <wx/filefn.h>

wxFileName ResolveExecutablePath(const wxString& argv0) {
  wxFileName path(argv0, wxPATH_NATIVE);
  if (!path.IsAbsolute() && path.GetDirCount() == 0) {
    // A bare name: the first PATH directory that holds such a file.
    wxPathList directories;
    directories.AddEnvList("PATH");
    path.Assign(directories.FindAbsoluteValidPath(argv0), wxPATH_NATIVE);
  }
  // Every normalisation but case folding, against the current directory.
  path.Normalize(wxPATH_NORM_ENV_VARS | wxPATH_NORM_DOTS | wxPATH_NORM_TILDE |
                     wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG | wxPATH_NORM_SHORTCUT,
                 wxString(), wxPATH_NATIVE);
  return path;
}
