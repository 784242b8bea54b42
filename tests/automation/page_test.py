"""The page test that every driver runs against the shell's window: the
Linux preview through WebKitWebDriver (test_webdriver.py) and tivax.exe
through Edge WebDriver on the hosted Windows runner (edge_smoke.py). It
drives page/ as a page developer's Selenium test does."""
import time

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(0.1)


def drive(test, driver, app, launch_recorded):
    """Runs the page test in `driver`, asserting with the TestCase `test`;
    `app` is the page's address, `launch_recorded()` whether the window has
    said that it recorded the launch of https://example.com/help."""
    driver.get(app)
    test.assertEqual(driver.title, "Driven page")
    test.assertEqual(driver.current_url, app)
    # Find by id, css and xpath; type; a click is trusted as a user's.
    driver.find_element(By.ID, "name").send_keys("Ada")
    driver.find_element(By.CSS_SELECTOR, "button#greet").click()
    test.assertEqual(driver.find_element(By.XPATH, "//p[@id='greeting']").text, "Hello, Ada")
    test.assertEqual(len(driver.find_elements(By.TAG_NAME, "button")), 3)
    test.assertEqual(driver.find_element(By.ID, "away").get_attribute("href"),
                     "https://example.com/help?secret=1")

    # The bridge, as in every run: the page's window.tivax from a test's script.
    test.assertEqual(driver.execute_script("return typeof window.tivax.py_get_token"), "function")
    stored = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "window.tivax.py_set_token('test token')"
        ".then(() => window.tivax.py_get_token()).then(done, (error) => done('failed: ' + error));")
    test.assertEqual(stored, "test token")

    # Screenshots: the window's and an element's, as PNG.
    shot = driver.get_screenshot_as_png()
    test.assertTrue(shot.startswith(b"\x89PNG\r\n\x1a\n"), shot[:16])
    test.assertGreater(len(shot), 1000)
    test.assertTrue(driver.find_element(By.ID, "heading").screenshot_as_png.startswith(b"\x89PNG"))

    # Alerts and confirms are the test's to answer.
    driver.find_element(By.ID, "ask").click()
    alert = WebDriverWait(driver, 10).until(lambda d: d.switch_to.alert)
    test.assertEqual(alert.text, "Go on?")
    alert.dismiss()
    test.assertEqual(driver.find_element(By.ID, "answer").text, "false")
    driver.find_element(By.ID, "ask").click()
    WebDriverWait(driver, 10).until(lambda d: d.switch_to.alert).accept()
    test.assertEqual(driver.find_element(By.ID, "answer").text, "true")
    driver.find_element(By.ID, "warn").click()
    alert = WebDriverWait(driver, 10).until(lambda d: d.switch_to.alert)
    test.assertEqual(alert.text, "Careful")
    alert.accept()
    test.assertEqual(driver.find_element(By.ID, "answer").text, "warned")

    # Navigation within the app, and back.
    driver.find_element(By.ID, "second").click()
    WebDriverWait(driver, 10).until(lambda d: d.title == "Second page")
    test.assertEqual(driver.current_url, app + "second.html")
    driver.back()
    WebDriverWait(driver, 10).until(lambda d: d.title == "Driven page")

    # A link away is recorded, and no browser starts.
    driver.find_element(By.ID, "away").click()
    wait_until(launch_recorded, 10, "the browser launch to be recorded")
    test.assertEqual(driver.title, "Driven page")
