#!/usr/bin/env python3
"""The dashboard page in headless Chromium, driven by Selenium, against simulated devices on
127.0.18.x: scan, sort, filter, select three, write a location and find it in the devices' flash;
a device text that looks like markup stays text.

Run by CTest (label browser). Exit 77 (skipped) when Chromium, its driver or Selenium is missing.
  browser_test.py --kvrctl PATH --sim PATH [--screenshot FILE] [--bench]
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # pragma: no cover
    webdriver = None

HOSTILE = '<img src=x onerror=kvrPwned=1>'  # fits the 31 bytes of a location
SIMS = [
    ('127.0.18.1', 'Boiler room', '02:5E:91:00:18:01'),
    ('127.0.18.2', 'Attic', '02:5E:91:00:18:02'),
    ('127.0.18.3', HOSTILE, '02:5E:91:00:18:03'),
    ('127.0.18.4', 'Zeta hall', '02:5E:91:00:18:04'),
]
ARGS = None
WAIT_S = 20


def read_bytes(path):
    with open(path, 'rb') as f:
        return f.read()


def find_binary(*names):
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


class Dashboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix='kvr-browser-')
        cls.sims = []
        cls.server = None
        cls.driver = None
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        for address, location, mac in SIMS:
            flash = os.path.join(cls.dir, address)
            out = open(os.path.join(cls.dir, address + '.log'), 'wb')
            p = subprocess.Popen([ARGS.sim, '--address', address, '--flash-dir', flash,
                                  '--location', location, '--mac', mac,
                                  '--sta-key', 'stasecret9'],
                                 stdout=out, stderr=subprocess.STDOUT)
            cls.sims.append((p, flash, out))
        for _, flash, out in cls.sims:
            deadline = time.time() + 10
            log = out.name
            while b'listening on' not in read_bytes(log):
                if time.time() > deadline:
                    raise RuntimeError('a simulator did not start: ' + read_bytes(log).decode())
                time.sleep(0.02)

        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(cls.dir, 'config'))
        cls.server_err = open(os.path.join(cls.dir, 'serve.log'), 'wb')  # closed at the end
        cls.server = subprocess.Popen([ARGS.kvrctl, 'serve', '--listen', '127.0.0.1:0', '--quiet',
                                       '--timeout-ms', '400', '--retries', '0'],
                                      stdout=subprocess.PIPE, stderr=cls.server_err, env=env)
        line = cls.server.stdout.readline().decode().strip()
        if not re.fullmatch(r'http://127\.0\.0\.1:\d+/\?token=[0-9a-f]{64}', line):
            raise RuntimeError('kvrctl serve printed ' + repr(line))
        cls.url = line

        options = webdriver.ChromeOptions()
        options.binary_location = find_binary('chromium', 'chromium-browser')
        for flag in ('--headless', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                     '--disable-background-networking', '--disable-component-update',
                     '--disable-sync', '--no-first-run', '--window-size=1600,900',
                     '--user-data-dir=' + os.path.join(cls.dir, 'profile')):
            options.add_argument(flag)
        service = Service(executable_path=find_binary('chromedriver'),
                          log_path=os.path.join(cls.dir, 'chromedriver.log'))
        cls.driver = webdriver.Chrome(service=service, options=options)
        cls.driver.set_page_load_timeout(WAIT_S)
        cls.driver.set_script_timeout(WAIT_S)
        cls.driver.get(cls.url)

    @classmethod
    def tearDownClass(cls):
        if cls.driver:
            cls.driver.quit()
        if cls.server:
            cls.server.send_signal(signal.SIGTERM)
            try:
                cls.server.wait(timeout=15)
            except subprocess.TimeoutExpired:
                cls.server.kill()
                cls.server.wait()
            cls.server.stdout.close()
            cls.server_err.close()
        for p, _, out in cls.sims:
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            out.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    # --- helpers ---

    def wait(self, predicate, what, timeout=WAIT_S):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(
                lambda d: predicate())
        except Exception:
            self.fail('waited in vain for ' + what + '; status: ' + self.text('status'))

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def rows(self):
        return self.driver.find_elements(By.CSS_SELECTOR, '#devices tbody tr')

    # Read in one go: the table is rebuilt whenever the device list changes.
    def column(self, index):
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#devices tbody tr')]"
            ".map((tr) => tr.cells[arguments[0]].textContent);", index)

    def check_row(self, address):
        self.driver.execute_script(
            "document.querySelector('#devices tbody tr[data-address=\"' + arguments[0] + "
            "'\"] input.select').focus();", address)
        self.driver.switch_to.active_element.send_keys(' ')

    def scan(self):
        box = self.driver.find_element(By.ID, 'ranges')
        box.clear()
        box.send_keys('127.0.18.1-6')
        self.driver.find_element(By.ID, 'scan').click()
        self.wait(lambda: len(self.rows()) == len(SIMS), 'the scan to list every device')

    # --- the test, in the order a technician works ---

    def test_fleet_page(self):
        self.assertEqual(self.driver.current_url.split('?')[0], self.url.split('?')[0])
        self.assertNotIn('token', self.driver.current_url)  # dropped from the address bar
        self.scan()
        self.assertEqual(self.column(1), [s[0] for s in SIMS])

        # A device text that looks like markup is shown as that text.
        self.assertEqual(self.column(6)[2], HOSTILE)
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, '#devices img'), [])
        self.assertIsNone(self.driver.execute_script('return window.kvrPwned'))

        # Sort by location, both ways.
        location_header = self.driver.find_element(
            By.CSS_SELECTOR, 'th[data-key="location"] button')
        location_header.click()
        ascending = self.column(6)
        self.assertEqual(ascending, sorted(ascending, key=str.lower))
        location_header.click()
        self.assertEqual(self.column(6), list(reversed(ascending)))
        self.driver.find_element(By.CSS_SELECTOR, 'th[data-key="address"] button').click()
        self.assertEqual(self.column(1), [s[0] for s in SIMS])

        # Filter, then clear it.
        flt = self.driver.find_element(By.ID, 'filter')
        flt.send_keys('attic')
        self.wait(lambda: self.column(1) == ['127.0.18.2'], 'the filter')
        # Export CSV: the devices shown, as the server writes the table.
        self.driver.execute_script(
            'window.kvrExported = null;'
            'window.download = (name, type, text) => { window.kvrExported = [name, text]; };')
        self.driver.find_element(By.ID, 'export-csv').click()
        self.wait(lambda: self.driver.execute_script('return window.kvrExported'), 'the export')
        name, text = self.driver.execute_script('return window.kvrExported')
        self.assertEqual(name, 'kvr-devices.csv')
        lines = text.split('\r\n')
        self.assertEqual(len(lines), 3, text)  # the header, the one row shown, the last line end
        self.assertTrue(lines[0].startswith('address,mac,model,model_code,firmware,location,'))
        self.assertTrue(lines[1].startswith('127.0.18.2,02:5E:91:00:18:02,'), lines[1])
        self.assertIn(',Attic,', lines[1])
        flt.clear()
        flt.send_keys(' ')
        flt.clear()
        self.driver.execute_script(
            "const f = document.getElementById('filter'); f.value = '';"
            "f.dispatchEvent(new Event('input'));")
        self.wait(lambda: len(self.rows()) == len(SIMS), 'the filter to clear')

        # Select three (keyboard: space on the checkbox), write a location.
        for index in (0, 1, 3):
            self.check_row(SIMS[index][0])
        self.wait(lambda: '3 selected' in self.text('counts'), 'three selected')
        self.driver.find_element(By.ID, 'open-settings').click()
        location = self.driver.find_element(By.ID, 'set-location')
        self.assertEqual(self.driver.switch_to.active_element, location)
        location.send_keys('Floor 2')
        apply = self.driver.find_element(By.ID, 'apply-settings')
        self.wait(lambda: apply.is_enabled(), 'the form to validate')
        # An invalid value disables writing and says why.
        port = self.driver.find_element(By.ID, 'set-modbus_port')
        port.send_keys('70000')
        self.wait(lambda: 'modbus_port' in self.text('settings-errors'), 'the port error')
        self.assertFalse(apply.is_enabled())
        port.clear()
        self.driver.execute_script(
            "document.getElementById('settings-form').dispatchEvent(new Event('input'));")
        self.wait(lambda: apply.is_enabled(), 'the form to validate again')
        apply.click()
        WebDriverWait(self.driver, WAIT_S).until(expected_conditions.alert_is_present())
        self.driver.switch_to.alert.accept()
        self.wait(lambda: re.search(r'set #\d+: done', self.text('jobs')), 'the write', 40)

        for index, (address, old, _) in enumerate(SIMS):
            path = os.path.join(self.sims[index][1], 'local', 'locate.cfg')
            content = read_bytes(path).decode('latin-1') if os.path.exists(path) else None
            if index in (0, 1, 3):
                self.assertEqual(content, 'Floor 2', address)
            else:
                self.assertNotEqual(content, 'Floor 2', address)

        # The devices run their old location until they reboot, and the table says so.
        self.wait(lambda: 'pending reboot (location Floor 2)' in self.column(10)[0],
                  'the pending state')
        status = self.column(10)
        for index in (0, 1, 3):
            self.assertIn('pending reboot (location Floor 2)', status[index])
        self.assertNotIn('pending', status[2])
        self.assertIn('pending reboot: location: ', self.text('jobs'))

        if ARGS.screenshot:
            self.driver.find_element(By.ID, 'close-settings').click()
            self.driver.save_screenshot(ARGS.screenshot)

        if ARGS.bench:
            self.bench()

    def bench(self):
        """1,000 devices rendered and sorted in the page (synthetic records, real page code)."""
        result = self.driver.execute_script("""
            const base = state.devices[0];
            const many = [];
            for (let i = 0; i < 1000; i++) {
              many.push(Object.assign({}, base, {
                address: '10.' + (i >> 16) + '.' + ((i >> 8) & 255) + '.' + (i & 255),
                location: 'Room ' + ((i * 7919) % 1000), rssi_dbm: -(i % 90)}));
            }
            state.devices = many;
            let t = performance.now();
            renderTable();
            const render = performance.now() - t;
            const sorts = [];
            for (const key of ['location', 'rssi_dbm', 'address']) {
              t = performance.now();
              document.querySelector('th[data-key="' + key + '"] button').click();
              sorts.push(performance.now() - t);
            }
            t = performance.now();
            const f = document.getElementById('filter');
            f.value = 'room 9'; f.dispatchEvent(new Event('input'));
            const filter = performance.now() - t;
            return {rows: document.querySelectorAll('#devices tbody tr').length,
                    render_ms: render, sort_ms: sorts, filter_ms: filter};
        """)
        print('BENCH ' + json.dumps(result), flush=True)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument('--kvrctl', required=True)
    parser.add_argument('--sim', required=True)
    parser.add_argument('--screenshot')
    parser.add_argument('--bench', action='store_true')
    ARGS, rest = parser.parse_known_args()
    if webdriver is None or not find_binary('chromium', 'chromium-browser') \
            or not find_binary('chromedriver'):
        print('skipped: Chromium, chromedriver or Selenium is missing')
        return 77
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
