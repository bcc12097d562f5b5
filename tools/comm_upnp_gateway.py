#!/usr/bin/python3
"""A fake Internet gateway on 127.0.0.1 for the tests: answers SSDP searches on a UDP port,
serves a device description and takes SOAP actions over HTTP. The first AddPortMapping fails
with fault 725; GetSpecificPortMappingEntry answers fault 714 until a mapping exists. Prints
"ports=<udp> <http>" first, then one line per request: "<action> <argument>=<value>...".
A datagram "quit" ends it."""
import http.server
import re
import socket
import sys
import threading

from peer_log import log

DESCRIPTION = """<?xml version="1.0"?>
<root><URLBase>http://127.0.0.1:%d</URLBase>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<UDN>uuid:gw</UDN><manufacturer>Test</manufacturer><modelName>GW</modelName><modelNumber>1</modelNumber>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<SCPDURL>/scpd.xml</SCPDURL><controlURL>/ctl</controlURL></service></serviceList>
</device></deviceList></device></root>"""

ENVELOPE = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
            '<s:Body>%s</s:Body></s:Envelope>')
FAULT = ('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
         '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode></UPnPError>'
         '</detail></s:Fault>')

state = {"adds": 0, "mapped": False}
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body):
        data = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        log("GET %s" % self.path)
        self.reply(200, DESCRIPTION % self.server.server_port if self.path == "/desc.xml" else "<scpd/>")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
        inner = re.search(r"<u:%s[^>]*>(.*)</u:%s>" % (action, action), body, re.S)
        arguments = re.findall(r"<(\w+)>([^<]*)</\1>", inner.group(1) if inner else "")
        log(" ".join([action] + ["%s=%s" % pair for pair in arguments]))
        with lock:
            if action == "GetExternalIPAddress":
                return self.reply(200, ENVELOPE % ("<u:GetExternalIPAddressResponse xmlns:u=\"x\">"
                                                   "<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>"
                                                   "</u:GetExternalIPAddressResponse>"))
            if action == "GetSpecificPortMappingEntry":
                if not state["mapped"]:
                    return self.reply(500, ENVELOPE % (FAULT % 714))
                return self.reply(200, ENVELOPE % ("<u:GetSpecificPortMappingEntryResponse xmlns:u=\"x\">"
                                                   "<NewInternalPort>3658</NewInternalPort>"
                                                   "</u:GetSpecificPortMappingEntryResponse>"))
            if action == "AddPortMapping":
                state["adds"] += 1
                if state["adds"] == 1:
                    return self.reply(500, ENVELOPE % (FAULT % 725))
                state["mapped"] = True
                return self.reply(200, ENVELOPE % "<u:AddPortMappingResponse xmlns:u=\"x\"/>")
            if action == "DeletePortMapping":
                state["mapped"] = False
                return self.reply(200, ENVELOPE % "<u:DeletePortMappingResponse xmlns:u=\"x\"/>")
        self.reply(500, ENVELOPE % (FAULT % 401))


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ssdp.bind(("127.0.0.1", 0))
    ssdp.settimeout(30.0)
    log("ports=%d %d" % (ssdp.getsockname()[1], server.server_port))
    try:
        while True:
            data, sender = ssdp.recvfrom(2048)
            if data.startswith(b"quit"):
                break
            if data.startswith(b"M-SEARCH"):
                log("SEARCH %d" % len(data))
                answer = ("HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:WANConnectionDevice:1\r\n"
                          "Location: http://127.0.0.1:%d/desc.xml\r\n\r\n" % server.server_port)
                ssdp.sendto(answer.encode(), sender)
    except socket.timeout:
        pass
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
