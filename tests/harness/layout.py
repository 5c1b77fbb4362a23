"""The install layout, in one place for the Python side: the files under
the install directory, by their names relative to it, and the built-in
Windows paths.

The names are written once, in platform/layout.h. The build writes them to
layout.json in its binary folder, whose path the process tests get as
TARVOLIN_LAYOUT_FILE: an object with the string members

  key_file, log_file, junctions_file, proxies_file, settings_file,
  sign_key_file, public_key_file
      relative to the install directory, "/" between the parts
      (SAP/etc/tarvolin.key, ...)
  previous_suffix
      what the previous key file's name adds to the key file's (.previous)
  windows_install_dir, windows_module_key_path
      the Windows build's built-in install directory and the module's
      short-name path of the key file

Other members are left alone; a missing one is an error. A script run by
hand names its build folder (use_build), whose layout.json it reads: there
is no other source of the names here. The names below are read on first
use."""
import json
import os
from pathlib import Path, PurePosixPath, PureWindowsPath

NAMES = ("key_file", "log_file", "junctions_file", "proxies_file", "settings_file", "sign_key_file",
         "public_key_file", "previous_suffix", "windows_install_dir", "windows_module_key_path")
_names = {}


def use_build(build):
    """A script run by hand: the layout of the build folder `build`, for this
    process and the ones it starts."""
    os.environ["TARVOLIN_LAYOUT_FILE"] = str(Path(build).resolve() / "layout.json")
    _names.clear()


def load(environ=os.environ):
    """The layout of TARVOLIN_LAYOUT_FILE."""
    name = environ.get("TARVOLIN_LAYOUT_FILE")
    if not name:
        raise KeyError("TARVOLIN_LAYOUT_FILE is not set: a test gets it from CMake, a script run by hand "
                       "from its build folder (layout.use_build)")
    data = json.loads(Path(name).read_text())
    missing = [key for key in NAMES if not isinstance(data.get(key), str)]
    if missing:
        raise KeyError(f"layout {name} lacks the text members {missing}")
    return {key: data[key] for key in NAMES}


def names(data):
    """The paths and texts this module gives, of the layout `data`."""
    key_file = PurePosixPath(data["key_file"])
    public_key_file = PurePosixPath(data["public_key_file"])
    return {
        "KEY_FILE": key_file,
        "LOG_FILE": PurePosixPath(data["log_file"]),
        "JUNCTION_LIST": PurePosixPath(data["junctions_file"]),
        "PROXY_LIST": PurePosixPath(data["proxies_file"]),
        "SETTINGS_FILE": PurePosixPath(data["settings_file"]),
        "PREVIOUS_KEY_FILE": key_file.with_name(key_file.name + data["previous_suffix"]),
        "SIGN_KEY_FILE": PurePosixPath(data["sign_key_file"]),
        "PUBLIC_KEY_FILE": public_key_file,
        "PREVIOUS_PUBLIC_KEY_FILE": public_key_file.with_name(public_key_file.name + data["previous_suffix"]),
        "ETC": key_file.parent,
        "LOG": PurePosixPath(data["log_file"]).parent,
        "WINDOWS_INSTALL_DIR": data["windows_install_dir"],
        "WINDOWS_MODULE_KEY_PATH": data["windows_module_key_path"],
    }


def __getattr__(name):
    """layout.KEY_FILE and the rest, read on first use."""
    if not _names:
        _names.update(names(load()))
    try:
        return _names[name]
    except KeyError:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None


def windows_name(relative):
    """A file under the install directory as a Windows program names it."""
    return str(PureWindowsPath(__getattr__("WINDOWS_INSTALL_DIR"), *PurePosixPath(relative).parts))


def prefix_install_dir(prefix):
    """The Windows install directory inside the wine prefix `prefix`, as
    this machine sees it."""
    path = PureWindowsPath(__getattr__("WINDOWS_INSTALL_DIR"))
    return Path(prefix) / ("drive_" + path.drive[0].lower()) / Path(*path.parts[1:])


def program_name(root, relative, windows):
    """How the programs name a file of the install directory `root`: the
    built-in Windows path, or the path here."""
    return windows_name(relative) if windows else str(Path(root) / relative)


def make_prefix_paths(prefix):
    """The Windows install directory in the wine prefix `prefix`, with links
    for the 8.3 short names of its folders that the module's key path uses
    (wine gives folders no such names)."""
    root = prefix_install_dir(prefix)
    root.mkdir(parents=True, exist_ok=True)
    long = PureWindowsPath(__getattr__("WINDOWS_INSTALL_DIR")).parts[1:]
    short = PureWindowsPath(__getattr__("WINDOWS_MODULE_KEY_PATH")).parts[1:len(long) + 1]
    folder = root.parents[len(long) - 1]
    for long_name, short_name in zip(long, short):
        link = folder / short_name
        if short_name.lower() != long_name.lower():
            if link.is_symlink():
                link.unlink()
            link.symlink_to(long_name)
        folder = folder / long_name
