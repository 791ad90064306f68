#!/usr/bin/python3
"""A script's use of the dashboard API, for the benchmarks: start a job and poll it until it ends.

  api_client.py URL scan RANGE...
  api_client.py URL firmware IMAGE PARALLEL ADDRESS...
URL is the address `kvrctl serve` printed (with #token=). Prints the job's summary line.
"""

import json
import sys
import time
import urllib.parse
import urllib.request
import uuid


def main():
    url = urllib.parse.urlsplit(sys.argv[1])
    token = urllib.parse.parse_qs(url.fragment)['token'][0]
    base = url.scheme + '://' + url.netloc
    headers = {'Authorization': 'Bearer ' + token}
    if sys.argv[2] == 'scan':
        body = json.dumps({'ranges': sys.argv[3:]}).encode()
        request = urllib.request.Request(base + '/api/scan', body, method='POST',
                                         headers=dict(headers, **{'Content-Type': 'application/json'}))
    else:
        image = open(sys.argv[3], 'rb').read()
        boundary = uuid.uuid4().hex
        parts = [('image', 'fw.bin', image),
                 ('targets', 'targets.json', json.dumps(sys.argv[5:]).encode()),
                 ('parallel', 'parallel.txt', sys.argv[4].encode())]
        body = b''
        for name, filename, data in parts:
            body += ('--%s\r\nContent-Disposition: form-data; name="%s"; filename="%s"\r\n'
                     'Content-Type: application/octet-stream\r\n\r\n'
                     % (boundary, name, filename)).encode() + data + b'\r\n'
        body += ('--%s--\r\n' % boundary).encode()
        request = urllib.request.Request(
            base + '/api/firmware', body, method='POST',
            headers=dict(headers, **{'Content-Type': 'multipart/form-data; boundary=' + boundary}))
    job = json.load(urllib.request.urlopen(request, timeout=30))['job']
    deadline = time.time() + 600
    while time.time() < deadline:
        r = urllib.request.Request(base + '/api/jobs/%d' % job, headers=headers)
        state = json.load(urllib.request.urlopen(r, timeout=30))
        if state['state'] != 'running':
            print(state['operation'], state['state'], len(state['results']), 'results in',
                  state['elapsed_ms'], 'ms (server side)')
            return 0 if state['state'] == 'done' else 1
        time.sleep(0.005)
    return 1


if __name__ == '__main__':
    sys.exit(main())
