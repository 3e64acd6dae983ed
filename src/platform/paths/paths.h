#pragma once
// Every Windows path the system names comes from here. On this build the machine's
// drives live under one platform root, so that the Guardian, the Core and the
// command line — each its own process — see one machine, and a test can move the
// whole machine into a temporary directory with QV_PLATFORM_ROOT.
#include <string>
#include <string_view>

namespace qv::platform {

// The platform root: $QV_PLATFORM_ROOT, else /var/lib/qv/machine.
std::string Root();

// Maps a Windows path ("C:\ProgramData\qv\config.yaml") under the root
// ("<root>/C/ProgramData/qv/config.yaml"). A path that is already a POSIX absolute
// path under the root, or any relative path, is returned with separators normalised.
std::string MapWindowsPath(std::string_view winPath);

// The Windows path of a path under the root ("<root>/C/Program Files/qv/qv.exe" gives
// "C:\Program Files\qv\qv.exe"); any other path unchanged. Every path that leaves the process
// (for a person, a page, an agent or a stored record) goes through here or WindowsPathsIn, so
// that nothing outside the platform layer ever sees the root.
std::string WindowsPathOf(std::string_view localPath);

// A text (an OS error, a sentence, a log line) with every path under the root in it turned
// into its Windows path: "dial unix <root>/C/ProgramData/qv/qv.sock: connect: ..." gives
// "dial unix C:\ProgramData\qv\qv.sock: connect: ...". A path ends at a quote, a colon, a
// comma, a semicolon, a closing bracket, a line break or the text's end, and at a blank unless
// the word after it goes on with a separator ("Program Files/qv"); trailing dots are the
// sentence's, not the path's.
std::string WindowsPathsIn(std::string_view text);

// C:\ProgramData\qv
std::string ProgramDataDir();
// C:\ProgramData\qv\state
std::string StateDir();
// C:\Program Files\qv
std::string ProgramFilesDir();
// C:\Program Files\qv\qv.exe
std::string ProgramFilesExe();
// Where platform stand-ins keep their shared state (filters, routes, services...):
// <root>/.platform/<facility>, created on demand.
std::string FacilityDir(std::string_view facility);

// The path this program was started from ("" when unknown). The kernel's link to a running
// program's file gains " (deleted)" once that file is replaced or removed (as an update
// does), and the text then names no file; so the link is read once as the program loads.
std::string StartedExecutable();
// The path a process was started from, given the kernel's link to its file
// (/proc/<pid>/exe): the link without the mark of a replaced file.
std::string StartedPathOfLink(std::string link);
// The same for a facility every user of the machine writes to (the desktop's icon, boxes,
// clipboard, a user's registry hive): world-writable with the sticky bit, as /tmp is, so
// each user's files stay that user's.
std::string SharedFacilityDir(std::string_view facility);
// The signed-in user's local cache folder (%LocalAppData%): C:\Users\<uid>\AppData\Local under
// the root, created 0700 for the calling user on demand; "" when it cannot be made.
std::string UserCacheDir();

// Creates a directory and its parents (mode for the ones created). False on failure.
bool MakeDirs(const std::string& path, unsigned mode = 0755);

}  // namespace qv::platform
