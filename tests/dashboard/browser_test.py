#!/usr/bin/env python3
"""The dashboard page in headless Chromium, driven by Selenium, against simulated devices on
127.0.18.x: scan, sort, filter, select three, write a location and find it in the devices' flash,
then with a reboot (pending, then verified); select a range with Shift, filter a column by its
whole value, panels that open in view and close with Escape, dark mode, a failed firmware update
shown red with its reason and retried; the presence check's online and offline counts;
a device text that looks like markup stays text; a site exported and imported; the access token
stays with its page (never a cookie, never sent to another port, never on a command line); a
second server on the port fails; a device's recorded settings restored after a preview.
On 127.0.35.x, a site: chosen at start, names and tags edited and filtered, a device taken away
shown as missing, a device's history, and all of it again after a restart of serve.

Run by CTest (label browser). Exit 77 (skipped) when Chromium, its driver or Selenium is missing.
  browser_test.py --kvrctl PATH --sim PATH [--screenshot FILE] [--bench]
"""

import argparse
import hashlib
import http.server
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import stat
import tempfile
import threading
import time
import unittest
import urllib.request

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # pragma: no cover
    webdriver = None

HOSTILE = '<img src=x onerror=kvrPwned=1>'  # fits the 31 bytes of a location
SIMS = [
    ('127.0.18.1', 'House', '02:5E:91:00:18:01'),
    ('127.0.18.2', 'Attic', '02:5E:91:00:18:02'),
    ('127.0.18.3', HOSTILE, '02:5E:91:00:18:03'),
    ('127.0.18.4', 'Warehouse', '02:5E:91:00:18:04'),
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
                                  '--sta-key', 'stasecret9', '--reboot-ms', '300'],
                                 stdout=out, stderr=subprocess.STDOUT)
            cls.sims.append((p, flash, out))
        for _, flash, out in cls.sims:
            deadline = time.time() + 10
            log = out.name
            while b'listening on' not in read_bytes(log):
                if time.time() > deadline:
                    raise RuntimeError('a simulator did not start: ' + read_bytes(log).decode())
                time.sleep(0.02)

        # Jobs at a tenth of the device pauses, as the other fleet suites run them.
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(cls.dir, 'config'),
                   KVRCTL_TEST_PAUSE_DIVISOR='10')
        cls.server_err = open(os.path.join(cls.dir, 'serve.log'), 'wb')  # closed at the end
        cls.server = subprocess.Popen([ARGS.kvrctl, 'serve', '--listen', '127.0.0.1:0', '--quiet',
                                       '--timeout-ms', '400', '--retries', '0'],
                                      stdout=subprocess.PIPE, stderr=cls.server_err, env=env)
        line = cls.server.stdout.readline().decode().strip()
        if not re.fullmatch(r'http://127\.0\.0\.1:\d+/#token=[0-9a-f]{64}', line):
            raise RuntimeError('kvrctl serve printed ' + repr(line))
        cls.url = line
        cls.env = env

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
        self.assertEqual(self.driver.current_url, self.url.split('#')[0])
        self.assertNotIn('token', self.driver.current_url)  # dropped from the address bar
        self.scan()
        self.assertEqual(self.column(1), [s[0] for s in SIMS])
        # The scan says how it found the devices (loopback: no link layer, every address asked).
        self.wait(lambda: '(no link layer: probed every address)' in
                  self.driver.find_element(By.ID, 'jobs').text,
                  'the scan to say how it found the devices')
        self.wait(lambda: '(no link layer: probed every address)' in self.text('status'),
                  'the status line to say it as well')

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
        # The file's bytes: a spreadsheet reads them as UTF-8 by the byte-order mark.
        self.driver.execute_script(
            'window.kvrExported = null;'
            'window.download = async (name, type, data) => {'
            '  const bytes = new Uint8Array(await new Blob([data]).arrayBuffer());'
            '  window.kvrExported = [name, Array.from(bytes.slice(0, 3)),'
            '    new TextDecoder("utf-8", { ignoreBOM: true }).decode(bytes.slice(3))]; };')
        self.driver.find_element(By.ID, 'export-csv').click()
        self.wait(lambda: self.driver.execute_script('return window.kvrExported'), 'the export')
        name, mark, text = self.driver.execute_script('return window.kvrExported')
        self.assertEqual(name, 'kvr-devices.csv')
        self.assertEqual(mark, [0xEF, 0xBB, 0xBF])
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
        # The message stands beside its field, which is marked invalid.
        self.wait(lambda: 'must be 0 to 65535' in self.text('err-modbus_port'), 'the port error')
        self.assertIn('modbus_port', self.text('err-modbus_port'))
        self.assertEqual(port.get_attribute('aria-invalid'), 'true')
        self.assertEqual(self.text('settings-errors'), '')
        self.assertFalse(apply.is_enabled())
        port.clear()
        self.driver.execute_script(
            "document.getElementById('settings-form').dispatchEvent(new Event('input'));")
        self.wait(lambda: apply.is_enabled(), 'the form to validate again')
        apply.click()
        WebDriverWait(self.driver, WAIT_S).until(expected_conditions.alert_is_present())
        self.driver.switch_to.alert.accept()
        self.wait(lambda: self.job_state('set') == 'done', 'the write', 40)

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
        self.assertEqual(self.badges('set'), ['pending reboot'] * 3)

        # At 1280x720 every column is in view, the long status texts included.
        self.driver.set_window_size(1280, 720)
        try:
            fit = self.driver.execute_script("""
                const wrap = document.querySelector('.table-wrap');
                const right = Math.min(window.innerWidth, wrap.getBoundingClientRect().right);
                return {scroll: wrap.scrollWidth, client: wrap.clientWidth,
                        cut: [...document.querySelectorAll('#devices thead th')]
                            .filter((th) => th.getBoundingClientRect().right > right + 0.5)
                            .map((th) => th.textContent)};""")
            self.assertEqual(fit['cut'], [])
            self.assertLessEqual(fit['scroll'], fit['client'])
        finally:
            self.driver.set_window_size(1600, 900)

        # Again with a reboot: the job reads every written field back.
        location.clear()
        location.send_keys('Floor 2')
        self.driver.find_element(By.ID, 'set-reboot').click()
        self.wait(lambda: apply.is_enabled(), 'the form to validate with the reboot')
        apply.click()
        WebDriverWait(self.driver, WAIT_S).until(expected_conditions.alert_is_present())
        self.driver.switch_to.alert.accept()
        self.wait(lambda: self.badges('set') == ['verified'] * 3, 'the verified state', 40)
        self.wait(lambda: [self.column(6)[i] for i in (0, 1, 3)] == ['Floor 2'] * 3,
                  'the table to show what the devices report')
        self.assertEqual([c for c in self.column(10) if 'pending' in c], [])

        if ARGS.screenshot:
            self.driver.find_element(By.ID, 'close-settings').click()
            self.driver.save_screenshot(ARGS.screenshot)

        if ARGS.bench:
            self.bench()

    def job_state(self, operation):
        """The state badge of the newest job of `operation`."""
        return self.driver.execute_script("""
            const jobs = [...document.querySelectorAll('#jobs > li')].filter((li) =>
                li.querySelector('strong').textContent.startsWith(arguments[0] + ' #'));
            return jobs.length ? jobs[0].querySelector('.job-state').textContent : null;""",
                                          operation)

    def badges(self, operation):
        """The result badges of the newest job of `operation`."""
        return self.driver.execute_script("""
            const jobs = [...document.querySelectorAll('#jobs > li')].filter((li) =>
                li.querySelector('strong').textContent.startsWith(arguments[0] + ' #'));
            if (jobs.length === 0 || jobs[0].querySelector('.job-state').textContent === 'running')
              return null;
            return [...jobs[0].querySelectorAll(':scope > ul > li .badge')]
                .map((b) => b.textContent);""", operation)

    def click_box(self, address, shift=False):
        """A mouse click on a device's box, with Shift held when asked (the table is rebuilt
        when the devices change, so a box that went stale is found again)."""
        for attempt in range(5):
            box = self.driver.find_element(
                By.CSS_SELECTOR, '#devices tbody tr[data-address="%s"] input.select' % address)
            try:
                chain = ActionChains(self.driver)
                if shift:
                    chain.key_down(Keys.SHIFT)
                chain.click(box)
                if shift:
                    chain.key_up(Keys.SHIFT)
                chain.perform()
                return
            except StaleElementReferenceException:
                if shift:
                    ActionChains(self.driver).key_up(Keys.SHIFT).perform()
        self.fail('the box of ' + address + ' kept going stale')

    def select_none(self):
        self.driver.execute_script('state.selected.clear(); state.anchor = null; renderTable();')

    def set_filter(self, text, column='', exact=False):
        self.driver.execute_script("""
            const f = document.getElementById('filter');
            f.value = arguments[0]; f.dispatchEvent(new Event('input'));
            const c = document.getElementById('filter-column');
            c.value = arguments[1]; c.dispatchEvent(new Event('change'));
            const x = document.getElementById('filter-exact');
            x.checked = arguments[2]; x.dispatchEvent(new Event('change'));""", text, column, exact)

    def test_day_work_selection_filter_and_panels(self):
        # Before the first scan the page says how to start.
        self.assertTrue(self.driver.find_element(By.ID, 'empty-state').is_displayed())
        self.assertIn('Scan', self.text('empty-state'))
        self.scan()
        self.assertFalse(self.driver.find_element(By.ID, 'empty-state').is_displayed())
        self.assertEqual(self.column(6), [s[1] for s in SIMS])

        # A location filter by the whole value: "house" does not catch "Warehouse".
        self.set_filter('house')
        self.wait(lambda: self.column(1) == ['127.0.18.1', '127.0.18.4'], 'the text filter')
        self.set_filter('house', 'location', True)
        self.wait(lambda: self.column(1) == ['127.0.18.1'], 'the whole-value filter')
        self.set_filter('127.0.18.4', 'location', True)
        self.wait(lambda: self.column(1) == [], 'a value of another column')
        self.assertTrue(self.driver.find_element(By.ID, 'no-match').is_displayed())
        self.set_filter('')
        self.wait(lambda: len(self.rows()) == len(SIMS), 'the filter to clear')

        # Shift-click selects every device between two boxes, in the table's order.
        self.select_none()
        self.click_box('127.0.18.1')
        self.click_box('127.0.18.3', shift=True)
        self.wait(lambda: '3 selected' in self.text('counts'), 'the range')
        self.assertEqual(self.driver.execute_script('return targets()'),
                         ['127.0.18.1', '127.0.18.2', '127.0.18.3'])
        # And takes them out again the same way.
        self.click_box('127.0.18.3')
        self.click_box('127.0.18.2', shift=True)
        self.wait(lambda: self.driver.execute_script('return targets()') == ['127.0.18.1'],
                  'the range taken out')

        # The panels open in view wherever the page is scrolled to, and Escape closes them.
        opener = self.driver.find_element(By.ID, 'open-settings')
        for button, panel, field in (('open-settings', 'settings-panel', 'set-location'),
                                     ('open-firmware', 'firmware-panel', 'firmware-file')):
            self.driver.execute_script('window.scrollTo(0, document.body.scrollHeight)')
            self.driver.execute_script(
                "const b = document.getElementById(arguments[0]);"
                "b.focus({preventScroll: true}); b.click();", button)
            rect = self.driver.execute_script(
                "const r = document.getElementById(arguments[0]).getBoundingClientRect();"
                "return [r.top, r.bottom, window.innerHeight];", panel)
            self.assertGreaterEqual(rect[0], 0, panel)
            self.assertLessEqual(rect[1], rect[2], panel)
            self.assertEqual(self.driver.switch_to.active_element.get_attribute('id'), field)
            ActionChains(self.driver).send_keys(Keys.ESCAPE).perform()
            self.wait(lambda: not self.driver.find_element(By.ID, panel).is_displayed(),
                      'Escape to close ' + panel)
        self.assertEqual(self.driver.switch_to.active_element.get_attribute('id'), 'open-firmware')
        self.assertTrue(opener.is_enabled())

        # Dark mode follows the system's choice.
        def background():
            return self.driver.execute_script(
                'return getComputedStyle(document.documentElement).backgroundColor')
        light = background()
        self.driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {
            'features': [{'name': 'prefers-color-scheme', 'value': 'dark'}]})
        try:
            dark = background()
            self.assertNotEqual(dark, light)
            channels = [int(c) for c in re.findall(r'\d+', dark)[:3]]
            self.assertLess(sum(channels), 3 * 64, dark)
        finally:
            self.driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {'features': []})
        self.assertEqual(background(), light)

        # Everything the page loaded came from this server.
        origin = self.url.split('/#')[0]
        loaded = self.driver.execute_script(
            "return performance.getEntriesByType('resource').map((e) => e.name)"
            ".concat([location.href])")
        self.assertTrue(loaded)
        for name in loaded:
            self.assertTrue(name.startswith(origin + '/'), name)
        self.select_none()

    def kvrctl(self, *args):
        """kvrctl with the server's configuration folder (and so its site store)."""
        return subprocess.run([ARGS.kvrctl, *args], env=self.env, capture_output=True,
                              timeout=60, check=False)

    def test_restore_shows_the_preview_then_restores_the_older_value(self):
        """A device's settings from its recorded history: the page shows what differs before
        anything is written, and a point in the past gives that time's value."""
        # A page of its own: an earlier case may have left for another server.
        self.driver.get('about:blank')
        self.driver.get(self.url)
        address, _, mac = SIMS[1]
        info = json.loads(self.kvrctl('info', address, '--json').stdout)[0]
        before = info['location']
        self.assertEqual(self.kvrctl('site', 'add', 'Lab', '--range', '127.0.18.1-6').returncode, 0)
        self.assertEqual(self.kvrctl('info', address, '--site', 'Lab', '-q').returncode, 0)
        time.sleep(1.1)  # the later change in a second of its own
        changed = self.kvrctl('set', address, '--site', 'Lab', '--location', 'Loft 9', '--reboot',
                              '--yes', '-q')
        self.assertEqual(changed.returncode, 0, changed.stderr)
        history = json.loads(self.kvrctl('history', mac, '--json').stdout)
        first = history[0]['time']
        self.scan()  # the table's record of it is the changed one
        self.wait(lambda: self.column(6)[1] == 'Loft 9', 'the table to show the change')

        self.select_none()
        self.click_box(address)
        self.wait(lambda: self.driver.find_element(By.ID, 'open-restore').is_enabled(),
                  'the restore action for one device')
        self.driver.find_element(By.ID, 'open-restore').click()
        self.assertEqual(self.driver.find_element(By.ID, 'restore-from').get_attribute('value'), mac)
        self.assertEqual(self.driver.find_element(By.ID, 'restore-to').get_attribute('value'),
                         address)
        apply = self.driver.find_element(By.ID, 'apply-restore')
        self.assertFalse(apply.is_enabled())  # nothing is written before a preview
        self.driver.find_element(By.ID, 'restore-time').send_keys(first)
        self.driver.find_element(By.ID, 'preview-restore').click()
        self.wait(lambda: apply.is_enabled(), 'the preview')
        lines = self.text('restore-preview')
        self.assertIn('%s: location: "Loft 9" -> "%s"' % (address, before), lines)
        self.assertIn('web_key: left as it is (no key given)', lines)
        self.assertEqual(json.loads(self.kvrctl('info', address, '--json').stdout)[0]['location'],
                         'Loft 9')  # the preview sent nothing
        # A field changed after the preview asks for a new one.
        self.driver.find_element(By.ID, 'restore-reboot').click()
        self.wait(lambda: not apply.is_enabled(), 'the changed form to need a preview')
        self.driver.find_element(By.ID, 'preview-restore').click()
        self.wait(lambda: apply.is_enabled(), 'the second preview')
        apply.click()
        self.wait(lambda: self.badges('restore') == ['verified'], 'the restore', 40)
        self.wait(lambda: self.column(6)[1] == before, 'the older value in the table')
        self.assertEqual(json.loads(self.kvrctl('info', address, '--json').stdout)[0]['location'],
                         before)
        self.assertFalse(self.driver.find_element(By.ID, 'restore-panel').is_displayed())
        self.select_none()
        self.driver.get('about:blank')  # the next case loads the page afresh

    def test_firmware_failure_is_shown_red_and_retried(self):
        self.scan()
        self.select_none()
        self.click_box('127.0.18.2')
        self.wait(lambda: '1 selected' in self.text('counts'), 'one selected')
        image = os.path.join(self.dir, 'fw.bin')
        with open(image, 'wb') as f:
            f.write(bytes(range(256)) * 8)
        sim = self.sims[1][1]
        self.driver.find_element(By.ID, 'open-firmware').click()
        self.driver.find_element(By.ID, 'firmware-file').send_keys(image)
        # An image said to be for another model: refused by the device's job, nothing sent.
        models = self.driver.find_element(By.ID, 'firmware-for_models')
        models.send_keys('kVR-M999')
        self.driver.find_element(By.ID, 'upload-firmware').click()
        WebDriverWait(self.driver, WAIT_S).until(expected_conditions.alert_is_present())
        self.driver.switch_to.alert.accept()
        self.wait(lambda: 'names no model' in self.text('err-for_models'),
                  'the refusal beside its field')
        models.clear()
        models.send_keys('kVR-M430')
        self.driver.find_element(By.ID, 'upload-firmware').click()
        WebDriverWait(self.driver, WAIT_S).until(expected_conditions.alert_is_present())
        self.driver.switch_to.alert.accept()
        self.wait(lambda: self.badges('firmware') == ['failed'], 'the failed update', 40)
        failed = self.driver.find_element(By.CSS_SELECTOR, '#jobs > li ul li.result-failed')
        self.assertIn('image is for kVR-M430; 127.0.18.2 is kVR-M410; nothing sent', failed.text)
        color = [int(c) for c in re.findall(
            r'\d+', failed.value_of_css_property('color'))[:3]]
        self.assertGreater(color[0], 2 * max(color[1], color[2]), color)  # red
        self.assertNotIn('header', read_bytes(os.path.join(sim, 'journal.log')).decode())

        # Retry failed, now for the right model: updated, the version unchanged as a warning.
        self.driver.find_element(By.CSS_SELECTOR, '#jobs > li button.retry-failed').click()
        self.assertIn('127.0.18.2', self.text('firmware-retry'))
        self.assertEqual(models.get_attribute('value'), 'kVR-M430')  # as that run had it
        models.clear()
        models.send_keys('kVR-M410')
        self.driver.find_element(By.ID, 'upload-firmware').click()
        WebDriverWait(self.driver, WAIT_S).until(expected_conditions.alert_is_present())
        self.assertIn('127.0.18.2', self.driver.switch_to.alert.text)
        self.driver.switch_to.alert.accept()
        self.wait(lambda: self.badges('firmware') == ['version unchanged'], 'the retry', 40)
        warning = self.driver.find_element(By.CSS_SELECTOR, '#jobs > li ul li.result-warning')
        self.assertIn('the version it had before', warning.text)
        self.assertIn('1 version unchanged', self.driver.find_element(
            By.CSS_SELECTOR, '#jobs > li .tally').text)
        self.assertIn('header', read_bytes(os.path.join(sim, 'journal.log')).decode())
        self.select_none()

    def test_a_site_is_exported_and_imported_through_the_page(self):
        """Export site saves the site's document; Import site asks, then adds it or merges."""
        def kvrctl(*args):
            run = subprocess.run([ARGS.kvrctl] + list(args), env=self.env, capture_output=True,
                                 timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            return run.stdout.decode()

        kvrctl('site', 'add', 'Plant 18', '--range', '127.0.18.1-6', '--notes', 'north gate')
        kvrctl('site', 'name', 'Plant 18', '02:5E:91:00:18:04', 'Boiler room', '--tag', 'heat')
        self.driver.execute_script(
            'window.kvrExported = null;'
            'window.download = async (name, type, data) => {'
            '  window.kvrExported = [name, await new Blob([data]).text()]; };')
        site = self.driver.find_element(By.ID, 'transfer-site')
        site.clear()
        site.send_keys('Plant 18')
        self.driver.find_element(By.ID, 'export-site').click()
        self.wait(lambda: self.driver.execute_script('return window.kvrExported'), 'the export')
        name, text = self.driver.execute_script('return window.kvrExported')
        self.assertEqual(name, 'kvr-site-Plant_18.json')
        doc = json.loads(text)
        self.assertEqual(doc['format'], 'kvr-site')
        self.assertEqual(doc['site']['notes'], 'north gate')
        self.assertEqual([(d['mac'], d['name'], d['tags']) for d in doc['devices']],
                         [('02:5E:91:00:18:04', 'Boiler room', ['heat'])])
        self.assertNotIn('stasecret9', text)

        def import_file(document, answers):
            path = os.path.join(self.dir, 'site-%d.json' % len(answers))
            with open(path, 'w', encoding='utf-8') as f:
                json.dump(document, f)
            self.driver.find_element(By.ID, 'import-site-file').send_keys(path)
            questions = []
            for accept in answers:
                WebDriverWait(self.driver, WAIT_S).until(expected_conditions.alert_is_present())
                questions.append(self.driver.switch_to.alert.text)
                if accept:
                    self.driver.switch_to.alert.accept()
                else:
                    self.driver.switch_to.alert.dismiss()
            return questions

        # The same site again: it asks first, then whether to merge.
        asked = import_file(doc, [True, True])
        self.assertIn('Import site "Plant 18" with 1 device into', asked[0])
        self.assertIn('exists already. Merge the file into it?', asked[1])
        self.wait(lambda: self.text('status') ==
                  'Merged into site Plant 18: 0 devices added, 1 updated', 'the merge')
        # Under another name: a site of its own. Declined: nothing is imported.
        doc['site']['name'] = 'Annex 18'
        import_file(doc, [False])
        self.assertNotIn('Annex 18', kvrctl('site', 'list'))
        import_file(doc, [True])
        self.wait(lambda: self.text('status') == 'Site Annex 18 imported: 1 devices', 'the import')
        self.assertIn('Annex 18', kvrctl('site', 'list'))
        # The chooser lists it, and exports the site chosen when no name is typed.
        self.wait(lambda: 'Annex 18' in self.driver.find_element(By.ID, 'site').text,
                  'the chooser to list the imported site')
        # A document the server refuses says why.
        doc['version'] = 9
        import_file(doc, [True])
        self.wait(lambda: 'is of version 9' in self.text('status'), 'the refusal')

    def test_token_stays_with_its_page(self):
        token = self.url.split('#token=')[1]
        self.driver.get(self.url)
        self.wait(lambda: self.driver.execute_script(
            "return sessionStorage.getItem('kvr_token')") == token, 'the token in the tab')
        self.assertEqual(self.driver.get_cookies(), [])
        self.assertNotIn(token, self.driver.execute_script('return history.length + location.href'))

        # Another service on this host, on another port, gets nothing of it.
        seen = []

        class Logger(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                seen.append(str(self.headers))
                self.send_response(200)
                self.send_header('Content-Type', 'text/plain')
                self.end_headers()
                self.wfile.write(b'logger')

            def log_message(self, *args):
                pass

        logger = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Logger)
        thread = threading.Thread(target=logger.serve_forever, daemon=True)
        thread.start()
        try:
            self.driver.get('http://127.0.0.1:%d/collect' % logger.server_address[1])
            self.assertTrue(seen)
            self.assertIsNone(self.driver.execute_script(
                "return sessionStorage.getItem('kvr_token')"))
        finally:
            logger.shutdown()
            logger.server_close()
        for headers in seen:
            self.assertNotIn(token, headers)

        # Back on the dashboard's address, without the token: the tab still has it.
        self.driver.get(self.url.split('#')[0])
        self.scan()

    def test_open_puts_no_token_on_a_command_line(self):
        # A stand-in for xdg-open that keeps its arguments and the file it was given.
        bin_dir = os.path.join(self.dir, 'bin')
        os.makedirs(bin_dir, exist_ok=True)
        record = os.path.join(self.dir, 'opened')
        opener = os.path.join(bin_dir, 'xdg-open')
        with open(opener, 'w') as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$@" > "%s.args"\n'
                    'stat -c "%%a" "$1" > "%s.mode"\nstat -c "%%a" "$(dirname "$1")" > "%s.dirmode"\n'
                    'cat "$1" > "%s.page"\n' % (record, record, record, record))
        os.chmod(opener, 0o755)
        runtime = os.path.join(self.dir, 'runtime')
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = dict(self.env, PATH=bin_dir + os.pathsep + os.environ.get('PATH', ''),
                   XDG_RUNTIME_DIR=runtime)
        server = subprocess.Popen([ARGS.kvrctl, 'serve', '--listen', '127.0.0.1:0', '--quiet',
                                   '--open'], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  env=env)
        try:
            url = server.stdout.readline().decode().strip()
            token = url.split('#token=')[1]
            deadline = time.time() + 10
            while not os.path.exists(record + '.page') and time.time() < deadline:
                time.sleep(0.05)
            time.sleep(0.2)
            args = read_bytes(record + '.args').decode()
            self.assertNotIn(token, args)
            self.assertTrue(args.startswith(runtime + '/'), args)
            self.assertEqual(read_bytes(record + '.mode').decode().strip(), '600')
            self.assertEqual(read_bytes(record + '.dirmode').decode().strip(), '700')
            page = read_bytes(record + '.page').decode()
            self.assertIn('url=' + url + '"', page)
            # The page it opened takes the browser to the dashboard with its token.
            path = args.strip()
            self.driver.get('file://' + path)
            self.wait(lambda: self.driver.current_url == url.split('#')[0], 'the dashboard')
            self.wait(lambda: self.driver.execute_script(
                "return sessionStorage.getItem('kvr_token')") == token, 'the token in the tab')
        finally:
            server.send_signal(signal.SIGTERM)
            server.wait(timeout=15)
            server.stdout.close()
        # Gone with the server (the device locks have a directory of their own there).
        self.assertFalse(os.path.exists(os.path.dirname(path)), path)
        self.assertEqual([n for n in os.listdir(runtime) if n.startswith('kvr-launch-')], [])

    def test_open_without_an_opener_says_so_and_serves(self):
        # No xdg-open on the PATH: the page is written, the user told, the dashboard served.
        bin_dir = os.path.join(self.dir, 'no-opener')
        os.makedirs(bin_dir, exist_ok=True)
        runtime = os.path.join(self.dir, 'runtime-no-opener')
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = dict(self.env, PATH=bin_dir, XDG_RUNTIME_DIR=runtime)
        server = subprocess.Popen([ARGS.kvrctl, 'serve', '--listen', '127.0.0.1:0', '--quiet',
                                   '--open'], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=env)
        try:
            url = server.stdout.readline().decode().strip()
            self.assertIn('/#token=', url)
            said = server.stderr.readline().decode()
            self.assertEqual(said, 'kvrctl: cannot start a browser; open the address above in '
                                   'one\n')
            self.assertNotIn(url.split('#token=')[1], said)
            self.assertEqual(len([n for n in os.listdir(runtime)
                                  if n.startswith('kvr-launch-')]), 1)
            request = urllib.request.Request(
                url.split('#')[0] + 'api/devices',
                headers={'Authorization': 'Bearer ' + url.split('#token=')[1]})
            direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            with direct.open(request, timeout=10) as answer:
                self.assertEqual(answer.status, 200)
        finally:
            server.send_signal(signal.SIGTERM)
            server.wait(timeout=15)
            server.stdout.close()
            server.stderr.close()

    def test_a_second_server_on_the_port_fails(self):
        port = re.match(r'http://127\.0\.0\.1:(\d+)/', self.url).group(1)
        second = subprocess.run([ARGS.kvrctl, 'serve', '--listen', '127.0.0.1:' + port,
                                 '--quiet'], env=self.env, capture_output=True, timeout=15)
        self.assertEqual(second.returncode, 2, second.stderr)
        self.assertEqual(second.stdout, b'')
        self.assertIn(b'cannot listen on 127.0.0.1:' + port.encode(), second.stderr)

    def test_presence_counts_stand_above_the_table(self):
        """The counts of the server's presence check stand above the table as the API gives
        them, and follow its rounds' events; an offline count is red."""
        # In a tab of its own, so that the tab the other tests use stays as they left it.
        first = self.driver.current_window_handle
        self.driver.switch_to.new_window('tab')
        try:
            self.driver.get(self.url)
            self.check_presence_counts()
        finally:
            self.driver.close()
            self.driver.switch_to.window(first)

    def check_presence_counts(self):
        self.scan()
        presence = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            api('GET', '/api/presence').then(done, () => done(null));""")
        self.assertIsNotNone(presence)
        self.assertEqual(presence['online'] + presence['offline'], len(SIMS))
        self.assertEqual(presence['interval_s'], 60)  # kvrctl serve's default
        self.wait(lambda: self.text('presence').startswith(
            '%d online, %d offline (' % (presence['online'], presence['offline'])), 'the counts')
        # What a round's counts look like (read at once: a real round may come).
        shown = self.driver.execute_script("""
            renderPresence({online: 3, offline: 1, checked: '2027-01-02T10:00:30Z',
                            interval_s: 60});
            const box = document.getElementById('presence');
            const red = box.querySelector('.offline-count');
            return {text: box.textContent, red: red && red.textContent,
                    colour: red && getComputedStyle(red).color};""")
        self.assertEqual(shown['text'],
                         '3 online, 1 offline (checked 2027-01-02T10:00:30Z, every 60 s)')
        self.assertEqual(shown['red'], '1 offline')
        self.assertEqual(shown['colour'], 'rgb(170, 17, 17)')  # --bad in the light scheme
        shown = self.driver.execute_script("""
            renderPresence({online: 2, offline: 0, checked: null, interval_s: 0});
            return document.getElementById('presence').innerHTML;""")
        self.assertEqual(shown, '<span>2 online</span>, <span>0 offline</span> (no presence '
                                'check: as the last scan or job found them)')

    def test_progress_changes_only_its_rows(self):
        """A progress event (synthetic, through the page's own handler) rewrites the rows of
        the targets it names and leaves every other element of the job list as it was."""
        result = self.driver.execute_script("""
            const id = 999999;
            state.jobs.set(id, {id, operation: 'firmware', state: 'running', targets: 3,
              progress: ['10.0.0.1', '10.0.0.2', '10.0.0.3'].map((address) => (
                {address, step: 'waiting', sent: 0, total: 0}))});
            renderJobs();
            const rows = () => [...document.querySelectorAll(
                '#jobs li[data-job="' + id + '"] > ul > li')];
            const before = rows();
            before.forEach((li) => { li.kvrMark = true; });
            onProgressEvent({job: id, rows: [
                {index: 1, address: '10.0.0.2', step: 'uploading', sent: 512, total: 1024}]});
            const after = rows();
            return {same: after.length === before.length &&
                          after.every((li, i) => li === before[i] && li.kvrMark),
                    texts: after.map((li) => li.textContent),
                    bar: after[1].querySelector('.bar span').style.width};
        """)
        self.assertTrue(result['same'])
        self.assertEqual(result['texts'], ['10.0.0.1: waiting', '10.0.0.2: uploading 50% ',
                                           '10.0.0.3: waiting'])
        self.assertEqual(result['bar'], '50%')

    def test_no_listening_beyond_loopback_without_asking(self):
        for args, says in ((['--listen', '0.0.0.0:0'], b'--allow-remote'),
                           (['--tls-cert', ARGS.kvrctl], b'--tls-key')):
            run = subprocess.run([ARGS.kvrctl, 'serve', '--quiet'] + args, env=self.env,
                                 capture_output=True, timeout=15)
            self.assertEqual(run.returncode, 2, run.stderr)
            self.assertEqual(run.stdout, b'')  # no token printed, nothing served
            self.assertIn(says, run.stderr)

    def serve_tls(self, args):
        server = subprocess.Popen([ARGS.kvrctl, 'serve', '--listen', '127.0.0.1:0', '--quiet'] +
                                  args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  env=self.env)
        url = server.stdout.readline().decode().strip()
        fingerprint = server.stdout.readline().decode().strip()
        return server, url, fingerprint

    def stop(self, server):
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=15)
        server.stdout.close()

    def test_tls_with_the_printed_fingerprint(self):
        """A client that trusts the certificate by the fingerprint printed with the address."""
        server, url, printed = self.serve_tls(['--tls'])
        try:
            m = re.fullmatch(r'https://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})', url)
            self.assertTrue(m, url)
            port, token = int(m.group(1)), m.group(2)
            self.assertTrue(printed.startswith('TLS certificate SHA-256 fingerprint: '), printed)
            expected = printed.split(': ')[1]
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE  # checked below, by its fingerprint

            def request(path):
                with socket.create_connection(('127.0.0.1', port), timeout=10) as raw:
                    with context.wrap_socket(raw) as tls:
                        der = tls.getpeercert(binary_form=True)
                        seen = ':'.join('%02X' % b for b in hashlib.sha256(der).digest())
                        self.assertEqual(seen, expected)  # else: not our server, say nothing
                        tls.sendall(('GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n'
                                     'Authorization: Bearer %s\r\nConnection: close\r\n\r\n'
                                     % (path, port, token)).encode())
                        reply = b''
                        while True:
                            more = tls.recv(65536)
                            if not more:
                                return reply
                            reply += more

            self.assertTrue(request('/api/devices').startswith(b'HTTP/1.1 200'))
            # Plain HTTP on that port gets no answer: nothing travels in clear.
            with socket.create_connection(('127.0.0.1', port), timeout=10) as raw:
                raw.sendall(b'GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
                self.assertFalse(raw.recv(100).startswith(b'HTTP/'))
            # The key the server made is its owner's only.
            config = os.path.join(self.env['XDG_CONFIG_HOME'], 'kvr-ip-scanner')
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(config, 'dashboard-key.pem'))
                                          .st_mode), 0o600)
            self.assertEqual(stat.S_IMODE(os.stat(config).st_mode), 0o700)
        finally:
            self.stop(server)
        # The certificate is kept, and the same one can be given by its files.
        server, url, again = self.serve_tls(
            ['--tls-cert', os.path.join(config, 'dashboard-cert.pem'),
             '--tls-key', os.path.join(config, 'dashboard-key.pem')])
        self.stop(server)
        self.assertTrue(url.startswith('https://'), url)
        self.assertEqual(again, printed)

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


SITE_SIMS = [('127.0.35.%d' % n, 'Yard %d' % n, '02:5E:91:00:35:%02X' % n) for n in range(1, 6)]
NAME = 'Pump <b>room</b>'  # the user's text, shown as typed


class SitePage(unittest.TestCase):
    """The site side of the page: the chooser, names and tags edited and filtered, an expected
    device taken away shown greyed as missing with its last sighting, a device's history, and
    all of it again after serve is started anew."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix='kvr-browser-site-')
        cls.sims = {}
        cls.server = None
        cls.driver = None
        cls.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(cls.dir, 'config'),
                       KVRCTL_TEST_PAUSE_DIVISOR='10')
        try:
            for address, location, mac in SITE_SIMS:
                cls.start_sim(address, location, mac)
            cls.kvrctl('site', 'add', 'Yard', '--range', '127.0.35.1-5')
            cls.kvrctl('site', 'expect', 'Yard', *[mac for _, _, mac in SITE_SIMS])
            cls.start_server('--site', 'Yard')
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
            cls.driver.get(cls.url)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_sim(cls, address, location, mac):
        flash = os.path.join(cls.dir, address)
        out = open(os.path.join(cls.dir, address + '.log'), 'wb')
        p = subprocess.Popen([ARGS.sim, '--address', address, '--flash-dir', flash,
                              '--location', location, '--mac', mac],
                             stdout=out, stderr=subprocess.STDOUT)
        cls.sims[address] = (p, out)
        deadline = time.time() + 10
        while b'listening on' not in read_bytes(out.name):
            if time.time() > deadline:
                raise RuntimeError('a simulator did not start: ' + read_bytes(out.name).decode())
            time.sleep(0.02)

    @classmethod
    def stop_sim(cls, address):
        p, out = cls.sims.pop(address)
        p.terminate()
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        out.close()

    @classmethod
    def kvrctl(cls, *args):
        r = subprocess.run([ARGS.kvrctl, *args], env=cls.env, capture_output=True, timeout=60)
        if r.returncode != 0:
            raise RuntimeError('kvrctl %s: %s' % (' '.join(args), r.stderr.decode()))
        return r.stdout.decode()

    @classmethod
    def start_server(cls, *extra):
        cls.server_err = open(os.path.join(cls.dir, 'serve.log'), 'ab')
        cls.server = subprocess.Popen([ARGS.kvrctl, 'serve', '--listen', '127.0.0.1:0', '--quiet',
                                       '--timeout-ms', '400', '--retries', '0', *extra],
                                      stdout=subprocess.PIPE, stderr=cls.server_err, env=cls.env)
        line = cls.server.stdout.readline().decode().strip()
        if not re.fullmatch(r'http://127\.0\.0\.1:\d+/#token=[0-9a-f]{64}', line):
            raise RuntimeError('kvrctl serve printed ' + repr(line))
        cls.url = line

    @classmethod
    def stop_server(cls):
        cls.server.send_signal(signal.SIGTERM)
        try:
            cls.server.wait(timeout=15)
        except subprocess.TimeoutExpired:
            cls.server.kill()
            cls.server.wait()
        cls.server.stdout.close()
        cls.server_err.close()
        cls.server = None

    @classmethod
    def tearDownClass(cls):
        if cls.driver:
            cls.driver.quit()
        if cls.server:
            cls.stop_server()
        for address in list(cls.sims):
            cls.stop_sim(address)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def wait(self, predicate, what, timeout=WAIT_S):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(
                lambda d: predicate())
        except Exception:
            self.fail('waited in vain for ' + what + '; status: ' +
                      self.driver.find_element(By.ID, 'status').text)

    # Every row at once, by MAC: its classes, cells and whether its box can be ticked.
    def table(self):
        return self.driver.execute_script("""
            const out = {};
            for (const tr of document.querySelectorAll('#devices tbody tr')) {
              out[tr.dataset.mac] = {classes: [...tr.classList],
                                     cells: [...tr.cells].map((c) => [...c.childNodes]
                                         .filter((n) => !(n.classList &&
                                                          n.classList.contains('site-tools')))
                                         .map((n) => n.textContent).join('')),
                                     disabled: tr.querySelector('input.select').disabled};
            }
            return out;""")

    # The table is rebuilt whenever the devices change: found and clicked in one go.
    def click_row_button(self, mac, css):
        self.assertTrue(self.driver.execute_script(
            "const b = document.querySelector("
            "'#devices tbody tr[data-mac=\"' + arguments[0] + '\"] button.' + arguments[1]);"
            "if (b) b.click(); return b !== null;", mac, css), css + ' of ' + mac)

    def test_site_page_names_missing_devices_and_a_restart(self):
        self.wait(lambda: self.driver.find_element(By.ID, 'site').get_attribute('value') == 'Yard',
                  'the site chosen at start')
        self.wait(lambda: self.driver.find_element(By.ID, 'ranges').get_attribute('value') ==
                  '127.0.35.1-5', "the site's ranges in the scan box")
        # Before any scan of this run: the expected devices as the site's own rows, greyed.
        self.wait(lambda: len(self.table()) == 5, 'the expected devices from the store')
        for row in self.table().values():
            self.assertIn('stored', row['classes'])
            self.assertTrue(row['disabled'])
        self.driver.find_element(By.ID, 'scan').click()
        self.wait(lambda: all('stored' not in r['classes'] for r in self.table().values()),
                  'the scan to find every device')
        self.assertIn('5 expected, 0 missing', self.driver.find_element(By.ID, 'site-summary').text)

        # A name and tags, given in the page and shown as the text typed.
        mac = SITE_SIMS[1][2]
        self.click_row_button(mac, 'label-edit')
        self.wait(lambda: self.driver.find_element(By.ID, 'label-panel').is_displayed(),
                  'the name panel')
        self.driver.find_element(By.ID, 'label-name').send_keys(NAME)
        self.driver.find_element(By.ID, 'label-tags').send_keys('water, north')
        self.driver.find_element(By.ID, 'save-label').click()
        self.wait(lambda: self.table()[mac]['cells'][11] == NAME, 'the name in the table')
        self.assertEqual(self.table()[mac]['cells'][12], 'water, north')
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, '#devices b'), [])
        self.assertIn(NAME, self.kvrctl('site', 'show', 'Yard'))
        # Filtered by its tag, in the tags column.
        Select = __import__('selenium.webdriver.support.ui', fromlist=['Select']).Select
        Select(self.driver.find_element(By.ID, 'filter-column')).select_by_value('tags')
        self.driver.find_element(By.ID, 'filter').send_keys('north')
        self.wait(lambda: list(self.table()) == [mac], 'the filter by tag')
        self.driver.execute_script(
            "const f = document.getElementById('filter');"
            "f.value = ''; f.dispatchEvent(new Event('input'));")
        Select(self.driver.find_element(By.ID, 'filter-column')).select_by_value('')
        self.wait(lambda: len(self.table()) == 5, 'the filter cleared')

        # One device taken away: the next scan shows it greyed, missing, with its last sighting.
        gone_address, _, gone = SITE_SIMS[2]
        self.stop_sim(gone_address)
        self.driver.find_element(By.ID, 'scan').click()
        self.wait(lambda: 'missing' in self.table()[gone]['classes'], 'the missing device')
        # Seen earlier in this run: still the table's row, now offline and missing.
        row = self.table()[gone]
        self.assertTrue(row['cells'][10].startswith('missing, offline, 20'), row['cells'][10])
        self.assertEqual(row['cells'][1], gone_address)
        self.assertEqual(self.driver.execute_script(
            "return getComputedStyle(document.querySelector("
            "'#devices tr[data-mac=\"' + arguments[0] + '\"] td:nth-child(7)')).fontStyle;",
            gone), 'italic')
        self.assertIn('5 expected, 1 missing', self.driver.find_element(By.ID, 'site-summary').text)
        self.assertIn('4 of 5 expected devices found; missing: Yard 3 (%s)' % gone,
                      subprocess.run([ARGS.kvrctl, 'site', 'show', 'Yard'], env=self.env,
                                     capture_output=True).stdout.decode() +
                      subprocess.run([ARGS.kvrctl, 'scan', '--site', 'Yard', '-q'], env=self.env,
                                     capture_output=True).stderr.decode())

        # The device's history, as text.
        self.click_row_button(mac, 'history-open')
        self.wait(lambda: 'first seen' in self.driver.find_element(By.ID, 'history').text,
                  'the history panel')
        self.assertIn('at ' + SITE_SIMS[1][0], self.driver.find_element(By.ID, 'history').text)
        self.driver.find_element(By.ID, 'close-history').click()

        # serve started anew, without --site: the site, names, expected set and jobs are back.
        jobs_before = self.driver.find_element(By.ID, 'jobs').text
        self.assertIn('scan #', jobs_before)
        self.stop_server()
        self.start_server()
        self.driver.get(self.url)
        self.wait(lambda: self.driver.find_element(By.ID, 'site').get_attribute('value') == 'Yard',
                  'the site chosen last')
        self.wait(lambda: len(self.table()) == 5, 'the expected devices after the restart')
        table = self.table()
        self.assertEqual(table[mac]['cells'][11], NAME)
        # Not seen by this run: the site's own row, greyed, missing since the last scan, with
        # when it was last seen.
        self.assertIn('missing', table[gone]['classes'])
        self.assertIn('stored', table[gone]['classes'])
        self.assertTrue(table[gone]['disabled'])
        self.assertTrue(table[gone]['cells'][10].startswith('missing, last seen 20'),
                        table[gone]['cells'][10])
        self.assertEqual(table[gone]['cells'][1], gone_address)
        self.assertNotIn('missing', table[SITE_SIMS[0][2]]['classes'])
        self.wait(lambda: all(j in self.driver.find_element(By.ID, 'jobs').text
                              for j in re.findall(r'scan #\d+', jobs_before)),
                  'the jobs of the earlier run')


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
