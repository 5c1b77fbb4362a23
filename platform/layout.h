// The install layout: where every file of an installation lies, relative to
// the install directory ("/" separators; plat_install_path makes them the
// platform's own), and the Windows build's built-in paths. The POSIX install
// directory is the build setting TARVOLIN_INSTALL_DIR.
//
// These names are written here and nowhere else. The build reads this file
// and writes the same names to layout.json in its binary folder, for the
// process tests: each line of the form `constexpr char LAYOUT_NAME[] =
// "...";` becomes the member "name" (the rest of NAME in lower case), its
// text as it stands between the quotes, so only "\\" may be escaped in it.
#ifndef TARVOLIN_LAYOUT_H
#define TARVOLIN_LAYOUT_H

constexpr char LAYOUT_KEY_FILE[] = "SAP/etc/tarvolin.key";
constexpr char LAYOUT_LOG_FILE[] = "SAP/log/tarvolin.log";
constexpr char LAYOUT_JUNCTIONS_FILE[] = "SAP/etc/tarvolin.junctions";
constexpr char LAYOUT_PROXIES_FILE[] = "SAP/etc/tarvolin.proxies";
constexpr char LAYOUT_SETTINGS_FILE[] = "SAP/etc/tarvolin.conf";
// The 3.0 token's keys, beside the key file: the private signing key on
// the CGI hosts, the public key on the gateway hosts (the gateway module
// reads it beside its own key file path).
constexpr char LAYOUT_SIGN_KEY_FILE[] = "SAP/etc/tarvolin.sign";
constexpr char LAYOUT_PUBLIC_KEY_FILE[] = "SAP/etc/tarvolin.pub";
// Added to the key file's path: the previous key, kept after a rotation.
constexpr char LAYOUT_PREVIOUS_SUFFIX[] = ".previous";

// Windows: the install directory, with its trailing separator, and the
// gateway module's path to the key file in the short name form.
constexpr char LAYOUT_WINDOWS_INSTALL_DIR[] = "c:\\Program Files\\Marlux\\Kelvandrix\\";
constexpr char LAYOUT_WINDOWS_MODULE_KEY_PATH[] = "c:\\progra~1\\Marlux\\Kelvan~1\\SAP\\etc\\tarvolin.key";

#endif
