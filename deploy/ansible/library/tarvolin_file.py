#!/usr/bin/python3
"""Puts a file of tarvolin's in place the way the guides copy one: written
under a temporary name in the target's own folder, given its owner, group
and mode, then renamed over the target, so that no reader finds it half
written, missing, or readable by the wrong accounts."""

DOCUMENTATION = r"""
module: tarvolin_file
short_description: Puts a key file, a settings file or a list in place in one step
description:
  - Writes O(content) or the bytes of O(secret_b64) to O(path) through a
    temporary file in the same folder (owner, group and mode set before the
    rename), as docs/deploy.md and docs/rotation.md copy a key file.
  - Nothing is written when the file already holds exactly these bytes with
    this owner, group and mode. Check mode says whether it would write.
  - With O(secret_b64) nothing of the content is returned, nor shown in a
    diff; give the task C(no_log: true) as well.
options:
  path:
    description: The file to put in place.
    type: path
    required: true
  content:
    description: The file's text, for a file that is not secret (shown in a diff).
    type: str
  secret_b64:
    description: The file's bytes in base64 (as M(ansible.builtin.slurp) returns them), for a secret.
    type: str
  owner:
    description: The file's owner.
    type: str
    default: root
  group:
    description: The file's group.
    type: str
    default: tarvolin
  mode:
    description: The file's mode, in octal.
    type: str
    default: "0640"
"""

RETURN = r"""
path:
  description: The file put in place.
  type: str
  returned: always
"""

import base64
import binascii
import grp
import os
import pwd
import stat
import tempfile

from ansible.module_utils.basic import AnsibleModule


def current(path):
    """(bytes, uid, gid, mode) of a regular file at `path`, or None where
    there is none (a link or anything else counts as none: it is replaced)."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    if not stat.S_ISREG(st.st_mode):
        return None
    with open(path, "rb") as f:
        return f.read(), st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


def put(path, data, uid, gid, mode):
    folder = os.path.dirname(path) or "."
    fd, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        os.fchown(fd, uid, gid)
        os.fchmod(fd, mode)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
        os.close(fd)
        fd = -1
        os.rename(temporary, path)
    except BaseException:
        if fd >= 0:
            os.close(fd)
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(folder_fd)
    finally:
        os.close(folder_fd)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            path=dict(type="path", required=True),
            content=dict(type="str"),
            secret_b64=dict(type="str", no_log=True),
            owner=dict(type="str", default="root"),
            group=dict(type="str", default="tarvolin"),
            mode=dict(type="str", default="0640"),
        ),
        mutually_exclusive=[("content", "secret_b64")],
        required_one_of=[("content", "secret_b64")],
        supports_check_mode=True,
    )
    p = module.params
    path = p["path"]
    secret = p["secret_b64"] is not None
    if secret:
        try:
            data = base64.b64decode(p["secret_b64"], validate=True)
        except (binascii.Error, ValueError):
            module.fail_json(msg=f"{path}: secret_b64 is not base64")
    else:
        data = p["content"].encode("utf-8")
    try:
        mode = int(p["mode"], 8)
    except ValueError:
        module.fail_json(msg=f"{path}: mode {p['mode']!r} is not octal")
    try:
        uid = pwd.getpwnam(p["owner"]).pw_uid
        gid = grp.getgrnam(p["group"]).gr_gid
    except KeyError as error:
        module.fail_json(msg=f"{path}: no such account or group: {error}")
    try:
        found = current(path)
    except OSError as error:
        module.fail_json(msg=f"{path} cannot be read: {error}")
    wanted = (data, uid, gid, mode)
    changed = found != wanted
    result = dict(changed=changed, path=path)
    if changed and module._diff:
        before = "(none)\n" if found is None else f"owner {found[1]} group {found[2]} mode {found[3]:04o}\n"
        after = f"owner {uid} group {gid} mode {mode:04o}\n"
        if secret:
            same = found is not None and found[0] == data
            before += "" if same else "(secret content)\n"
            after += "" if same else "(new secret content)\n"
        else:
            before += "" if found is None else found[0].decode("utf-8", "replace")
            after += data.decode("utf-8")
        result["diff"] = dict(before_header=path, after_header=path, before=before, after=after)
    if changed and not module.check_mode:
        try:
            put(path, data, uid, gid, mode)
        except OSError as error:
            module.fail_json(msg=f"{path} cannot be put in place: {error}")
    module.exit_json(**result)


if __name__ == "__main__":
    main()
