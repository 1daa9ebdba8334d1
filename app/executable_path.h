// Where the running executable lives, worked out from the name it was
// started under.
#pragma once

#include <wx/filename.h>
#include <wx/string.h>

// The absolute, normalised path of the executable started as `argv0`.
//  - An absolute name is taken as it is.
//  - A relative name with a directory part ("bin/qvServer", "./qvServer")
//    is taken against the current directory, as the shell that started it
//    did.
//  - A bare name is looked up along PATH; when no directory there holds it,
//    the result is the current directory itself, with no file name.
wxFileName ResolveExecutablePath(const wxString& argv0);
