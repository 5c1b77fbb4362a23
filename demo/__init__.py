"""The sign-on demo: the local stack on loopback (stack.py) and the gateway
double's account of each logon on its answer page (road.py). Built on the
test harness (tests/harness/), run by scripts/demo.sh and scripts/stack.py;
the tests that start a stack import it from here."""
