"""The Python side of the tests as one package: how to run a built program
(natively or under wine), where the install layout puts its files, the
independent references, the log reader, the server configurations, the
logon client and the fleet. The demo (demo/) is built on it.

CMake puts the folder holding this package on PYTHONPATH for every test;
a script run by hand through scripts/import_path.py, which does the same."""
