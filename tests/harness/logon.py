"""The logon as a browser takes it, without a browser: HTTP basic
authentication at the proxy, the cookies the gateway sets, and the CGI's
self-submitting page whose form is posted by hand."""
import base64
import html
import http.client
import re
import urllib.parse

FORM = re.compile(rb'<form name="tarvolin" method="post" action="([^"]*)"')
FIELD = re.compile(rb'<input (?:type=hidden )?name="([^"]*)"[^>]*value=\s?"([^"]*)"')


def html_unescape(raw):
    return html.unescape(raw.decode("latin-1"))


def logon_form(page):
    """The logon page's form: (action, [(name, value)]) unescaped, or None."""
    form = FORM.search(page)
    fields = FIELD.findall(page)
    if not form or not fields:
        return None
    return html_unescape(form.group(1)), [(html_unescape(n), html_unescape(v)) for n, v in fields]


def form_body(values):
    """The form's fields as the browser posts them: the page names no
    character set, so windows-1252."""
    return urllib.parse.urlencode(values, encoding="cp1252")


class Connection:
    """A kept-alive connection to `host`:`port` (127.0.0.1 unless told);
    one the server closed while idle is opened once more."""

    def __init__(self, port, timeout=60, host="127.0.0.1"):
        self.port, self.timeout, self.host = port, timeout, host
        self.conn = None

    def request(self, method, target, headers, body=None):
        """(response, body bytes) of one request."""
        for _ in (1, 2):
            fresh = self.conn is None
            if fresh:
                self.conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
            try:
                self.conn.request(method, target, body=body, headers=headers)
                response = self.conn.getresponse()
                data = response.read()
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
                self.close()
                if fresh:
                    raise
                continue
            if response.will_close:
                self.close()
            return response, data

    def close(self):
        if self.conn:
            self.conn.close()
            self.conn = None


class Session:
    """One user's requests through the proxy: the user's basic
    authentication and the cookies set so far."""

    def __init__(self, connection, user, password):
        self.connection = connection
        self.auth = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        self.cookies = {}

    def call(self, method, target, body=None):
        """(response, body bytes); the response's cookies are kept."""
        headers = {"Authorization": self.auth}
        if self.cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        response, data = self.connection.request(method, target, headers, body)
        for value in response.headers.get_all("Set-Cookie") or []:
            name, _, rest = value.partition("=")
            self.cookies[name.strip()] = rest.split(";", 1)[0]
        return response, data


def logon(port, cgi_target, user, password):
    """The road of one logon through the proxy on `port`, redirects
    followed, the logon page's form posted. Returns (HTTP status, page text)."""
    connection = Connection(port)
    session = Session(connection, user, password)
    try:
        target = cgi_target
        for _ in range(5):
            response, data = session.call("GET", target)
            if response.status not in (301, 302, 303) or not response.headers.get("Location"):
                break
            target = response.headers["Location"]
        if response.status != 200:
            return response.status, data.decode("latin-1")
        form = logon_form(data)
        if not form:
            return response.status, data.decode("latin-1")
        action, values = form
        response, data = session.call("POST", action, form_body(values))
        return response.status, data.decode("utf-8", "replace")
    finally:
        connection.close()
