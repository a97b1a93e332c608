#!/usr/bin/python3
"""The program's windows as keyboard and screen-reader users meet them.

Each case runs the real program (built nullvane) on an image drive the test
makes and attaches with nullvane-cli, in a private desktop (atspi_session.py):

  walk      every window (main, each wizard page, Settings, About, the
            licence view, the viewer): each control in sight that takes the
            focus has a name and a role, values read as shown, the drive
            picture says the type, the route map its steps, menus show up;
  atspi     a whole wipe done through AT-SPI alone: actions, text set into
            the confirmation box, menu items;
  keyboard  a wipe and a viewer session by key events alone (xdotool),
            the focus checked at each step.

usage: a11y_window_test.py CASE --program NULLVANE --cli NULLVANE-CLI [--screenshots DIR]
Exit status 0 passed, 1 failed, 77 skipped (the reason on standard output).
"""

import argparse
import os
import subprocess
import sys
import traceback

# The source tree stays as checked out: no compiled copies beside the scripts.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atspi_session as session  # noqa: E402
from atspi_session import LONG, JOB, wait_for  # noqa: E402


# ---------------------------------------------------------------- the program

class Program:
    """The image drive and the running program, undone however a case ends."""

    def __init__(self, options, formatted, megabytes):
        self.options = options
        self.home = os.environ[session.INNER]
        self.image = os.path.join(self.home, "stick.img")
        with open(self.image, "wb") as image:
            image.truncate(megabytes << 20)
        if formatted:
            mkfs = session.find_tool("mkfs.fat")
            if mkfs is None:
                session.skip("needs mkfs.fat (dosfstools)")
            subprocess.run([mkfs, "-n", "VIEWME", self.image], check=True, capture_output=True)
        attach = subprocess.run([options.cli, "attach", self.image, "--type", "fixed"], capture_output=True, text=True)
        lines = [line.strip() for line in attach.stdout.splitlines() if line.strip()]
        if attach.returncode != 0 or not lines or len(lines[-1]) != 2 or lines[-1][1] != ":":
            raise AssertionError("nullvane-cli attach failed: %s %s" % (attach.stdout, attach.stderr))
        self.letter = lines[-1][0]
        self.process = subprocess.Popen([options.program, "--select", self.letter + ":"])
        self.app = None

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(LONG)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        subprocess.run([self.options.cli, "detach", self.letter], capture_output=True)


# ------------------------------------------------------------ AT-SPI reading

import pyatspi  # noqa: E402
from gi.repository import Atspi  # noqa: E402


def role(node):
    return node.getRoleName()


def children(node):
    try:
        count = node.childCount
    except Exception:
        return []
    found = []
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        if child is not None:
            found.append(child)
    return found


def descendants(node):
    yield node
    for child in children(node):
        yield from descendants(child)


def states(node):
    return node.getState()


def showing(node):
    return states(node).contains(pyatspi.STATE_SHOWING)


def find(root, name=None, kind=None, where=None):
    for node in descendants(root):
        try:
            if (name is None or node.name == name) and (kind is None or role(node) == kind) and \
                    (where is None or where(node)):
                return node
        except Exception:
            continue
    return None


def action(node, *names):
    """Runs the first of `names` the node offers (AT-SPI action names)."""
    actions = node.queryAction()
    offered = [actions.getName(i) for i in range(actions.nActions)]
    for wanted in names:
        if wanted in offered:
            actions.doAction(offered.index(wanted))
            return
    raise AssertionError("%s %r offers %s, none of %s" % (role(node), node.name, offered, names))


def attach_to_program(program):
    def located():
        desktop = pyatspi.Registry.getDesktop(0)
        for app in children(desktop):
            if app.get_process_id() == program.process.pid:
                return app
        if program.process.poll() is not None:
            raise SystemExit("the program ended at start (exit status %s)" % program.process.returncode)
        return None
    program.app = wait_for("the program on the AT-SPI bus", located)
    # Children are read anew every time: windows and menus come and go.
    program.app.set_cache_mask(Atspi.Cache.NONE)
    return program.app


def window(program, title, kinds=("frame", "dialog")):
    return wait_for("the window %r" % title,
                    lambda: next((w for w in children(program.app) if w.name == title and role(w) in kinds
                                  and showing(w)), None))


def gone(program, title):
    wait_for("the window %r to close" % title,
             lambda: not any(w.name == title and showing(w) for w in children(program.app)))


def control(root, name, kind=None):
    return wait_for("%s %r" % (kind or "control", name),
                    lambda: find(root, name, kind, lambda n: showing(n)))


def popup_menu(frame):
    return wait_for("a popup menu of %r" % frame.name,
                    lambda: next((c for c in children(frame) if role(c) == "popup menu" and showing(c)), None))


def no_popup_menu(frame):
    wait_for("the popup menu of %r to close" % frame.name,
             lambda: not any(role(c) == "popup menu" and showing(c) for c in children(frame)))


def menu_items(menu):
    return [c.name for c in children(menu) if role(c) == "menu item"]


def log_lines(frame):
    table = find(frame, "Task Log", "table")
    if table is None:
        return []
    return [c.name.strip() for c in children(table) if role(c) == "table cell"]


def focused(root):
    """The control with the keyboard focus in `root`, or None: the deepest
    focused node that has a name. Qt marks as focused every widget whose
    focus proxy has the focus (a scroll area over its viewport, a button box
    over its button), and the current row of a list or table also while the
    list has no focus: a row counts only inside a focused list."""
    found = [None]

    def visit(node, parent_focused):
        try:
            here = states(node).contains(pyatspi.STATE_FOCUSED)
            row = role(node) in ("table cell", "list item")
            if here and (parent_focused if row else bool((node.name or "").strip())):
                found[0] = node
        except Exception:
            return
        for child in children(node):
            visit(child, here)
    visit(root, False)
    return found[0]


def value_of(node):
    return node.queryValue().currentValue


def text_of(node):
    text = node.queryText()
    return text.getText(0, text.characterCount)


# ---------------------------------------------------------------- the walk

FOCUS_NAMELESS_OK = {"table cell", "list item"}  # they read their text instead


def check_window(win, what):
    """Every control in sight that takes the focus has a name and a role; a
    value reads as the control shows it; every picture in sight says what it
    shows. The problems, one a line."""
    problems = []
    for node in descendants(win):
        try:
            st = states(node)
            kind = role(node)
            if not st.contains(pyatspi.STATE_SHOWING):
                continue
            name = (node.name or "").strip()
            if st.contains(pyatspi.STATE_FOCUSABLE):
                if kind in ("unknown", "invalid"):
                    problems.append("%s: focusable control %r has no role" % (what, name))
                if not name and kind not in FOCUS_NAMELESS_OK:
                    problems.append("%s: focusable %s without a name" % (what, kind))
            if kind == "image" and not name:
                problems.append("%s: a picture without a name" % what)
            if kind == "spin button":
                shown = text_of(node).strip()
                if not shown.lstrip("-").isdigit() or int(shown) != int(value_of(node)):
                    problems.append("%s: spin button %r reads %s while it shows %r" %
                                    (what, name, value_of(node), shown))
            if kind in ("spin button", "scroll bar", "progress bar", "slider"):
                v = node.queryValue()
                if not v.minimumValue <= v.currentValue <= v.maximumValue:
                    problems.append("%s: %s %r reads %s outside %s..%s" %
                                    (what, kind, name, v.currentValue, v.minimumValue, v.maximumValue))
        except Exception as error:
            # A row of the drive list goes when a drive of the machine comes
            # or goes; only a control that is there and cannot be read is a fault.
            if "No such object path" not in str(error):
                problems.append("%s: could not be read: %s" % (what, error))
    return problems


def route_steps(wizard):
    steps = control(wizard, "Steps", "list")
    items = [c for c in children(steps) if role(c) == "list item"]
    return [c.name for c in items], [c.name for c in items if states(c).contains(pyatspi.STATE_SELECTED)]


def case_walk(program, shots):
    problems = []
    main = window(program, "Nullvane  - Portable", ("frame",))
    drives = control(main, "System Local Disks", "list")
    wait_for("the image drive selected", lambda: find(drives, where=lambda n: role(n) in ("list item", "table cell")
                                                       and n.name.endswith("(%s:)" % program.letter)
                                                       and states(n).contains(pyatspi.STATE_SELECTED)))
    picture = control(main, "Local Disk", "image")
    assert picture is not None
    session.screenshot(shots, "walk_main")
    problems += check_window(main, "main window")

    action(control(main, "Wipe Disk", "push button"), "Press")
    wizard = window(program, "Wiping Disk", ("dialog",))
    for page, step in enumerate(["File System", "Erasing Pattern", "Finish"]):
        titles, current = wait_for("route map on %s" % step,
                                   lambda: (lambda s: s if s[1] == [step] else None)(route_steps(wizard)))
        if titles != ["File System", "Erasing Pattern", "Finish"]:
            problems.append("route map lists %s" % titles)
        session.screenshot(shots, "walk_wizard_page%d" % (page + 1))
        problems += check_window(wizard, "wizard page %d" % (page + 1))
        if step != "Finish":
            action(control(wizard, "Next >", "push button"), "Press")
    confirmation = control(wizard, "Confirmation", "text")
    if "ERASE ALL" not in (confirmation.description or ""):
        problems.append("the confirmation box does not say what to type: %r" % confirmation.description)
    action(control(wizard, "Cancel", "push button"), "Press")
    gone(program, "Wiping Disk")

    action(control(main, "Settings", "push button"), "Press")
    settings = window(program, "Settings", ("dialog",))
    session.screenshot(shots, "walk_settings")
    problems += check_window(settings, "Settings")
    action(control(settings, "OK", "push button"), "Press")
    gone(program, "Settings")

    for entry, title in (("About", "About"), ("GNU Licence", "Licence")):
        action(control(main, "Help", "push button"), "Press")
        menu = popup_menu(main)
        items = menu_items(menu)
        if items != ["Help", "Home Page", "GNU Licence", "About"]:
            problems.append("the help menu reads %s" % items)
        session.screenshot(shots, "walk_help_menu")
        action(control(menu, entry, "menu item"), "Press")
        dialog = window(program, title, ("dialog",))
        session.screenshot(shots, "walk_" + title.lower())
        problems += check_window(dialog, title)
        if title == "Licence" and "GNU General Public License" not in text_of(control(dialog, "Licence", "text")):
            problems.append("the licence view's text does not read as the licence")
        action(control(dialog, "OK", "push button"), "Press")
        gone(program, title)

    action(control(main, "View Data", "push button"), "Press")
    viewer = window(program, "View Disk Data", ("dialog",))
    spin = control(viewer, "Cluster", "spin button")
    hexview = control(viewer, "Cluster 0", "text")
    wait_for("the boot sector in the hex view", lambda: text_of(hexview).startswith("0x"))
    for _ in range(2):
        action(control(viewer, "Next cluster", "push button"), "Press")
    wait_for("cluster 2 read and shown", lambda: value_of(spin) == 2 and text_of(spin).strip() == "2")
    wait_for("the hex view named after cluster 2", lambda: find(viewer, "Cluster 2", "text"))
    session.screenshot(shots, "walk_viewer")
    problems += check_window(viewer, "viewer")

    # A cluster the drive does not have: a screen reader finds the words in
    # the viewer, and the cluster shown stays.
    action(control(viewer, "Go to Cluster", "push button"), "Press")
    prompt = window(program, "Go to Cluster", ("dialog",))
    control(prompt, None, "text").queryEditableText().setTextContents("99999999")
    action(control(prompt, "OK", "push button"), "Press")
    gone(program, "Go to Cluster")
    said = "Cluster 99999999 is out of range: drive %s: has clusters 0 to " % program.letter
    notice = wait_for("the viewer to say the cluster is out of range",
                      lambda: find(viewer, None, "label", lambda n: showing(n) and (n.name or "").startswith(said)))
    last = notice.name[len(said):]
    if not (last.endswith(".") and last[:-1].isdigit()):
        raise AssertionError("the viewer says %r" % notice.name)
    if value_of(spin) != 2 or find(viewer, "Cluster 2", "text") is None:
        raise AssertionError("an out-of-range cluster moved the viewer to %s" % value_of(spin))
    session.screenshot(shots, "walk_viewer_out_of_range")
    action(control(viewer, "Next cluster", "push button"), "Press")
    wait_for("cluster 3, and the words gone", lambda: value_of(spin) == 3 and not find(
        viewer, None, "label", lambda n: showing(n) and (n.name or "").startswith("Cluster ")))
    # A number set straight into the cluster number, as a screen reader sets
    # a value: said, and (a FAT12 boot sector sets no bound to hold it at)
    # the cluster shown stays.
    spin.queryValue().currentValue = 88888888
    said = "Cluster 88888888 is out of range: drive %s: has clusters 0 to %s." % (program.letter, last[:-1])
    wait_for("the viewer to say the number set is out of range",
             lambda: find(viewer, said, "label", lambda n: showing(n)))
    wait_for("cluster 3 still shown", lambda: value_of(spin) == 3 and text_of(spin).strip() == "3" and
             find(viewer, "Cluster 3", "text") is not None)
    action(control(viewer, "Close", "push button"), "Press")
    gone(program, "View Disk Data")
    if problems:
        raise AssertionError("\n".join(problems))


# ------------------------------------------------------- a wipe through AT-SPI

def press_radio(root, name):
    button = control(root, name, "radio button")
    action(button, "Press", "Toggle", "Check")
    wait_for("%r chosen" % name, lambda: states(button).contains(pyatspi.STATE_CHECKED))


def case_atspi(program, shots):
    main = window(program, "Nullvane  - Portable", ("frame",))
    action(control(main, "Wipe Disk", "push button"), "Press")
    wizard = window(program, "Wiping Disk", ("dialog",))
    press_radio(wizard, "FAT")
    action(control(wizard, "Next >", "push button"), "Press")
    press_radio(wizard, "One Pass Zeros (quick)")
    action(control(wizard, "Next >", "push button"), "Press")
    confirmation = control(wizard, "Confirmation", "text")
    confirmation.queryEditableText().setTextContents("ERASE ALL")
    wait_for("the typed confirmation", lambda: text_of(confirmation) == "ERASE ALL")
    session.screenshot(shots, "atspi_confirmation")
    action(control(wizard, "Finish", "push button"), "Press")
    question = wait_for("the last question",
                        lambda: next((d for d in children(program.app) if role(d) in ("dialog", "alert")
                                      and showing(d) and find(d, "Yes", "push button")), None))
    action(find(question, "Yes", "push button"), "Press")
    wait_for("the wipe to complete", lambda: "Completed." in log_lines(main), timeout=JOB, interval=0.2)
    session.screenshot(shots, "atspi_completed")
    with open(program.image, "rb") as image:
        boot = image.read(512)
    if boot[510:512] != b"\x55\xaa" or not boot[54:62].startswith(b"FAT"):
        raise AssertionError("the image holds no FAT volume after the wipe: %r" % boot[54:62])

    # A menu item reached through AT-SPI alone.
    action(control(main, "Help", "push button"), "Press")
    action(control(popup_menu(main), "About", "menu item"), "Press")
    about = window(program, "About", ("dialog",))
    action(control(about, "OK", "push button"), "Press")
    gone(program, "About")
    action(control(main, "Close", "push button"), "Press")
    program.process.wait(LONG)


# ------------------------------------------------------------ the keyboard

def keys(*names):
    subprocess.run([session.find_tool("xdotool"), "key", "--delay", "40"] + list(names), check=True)


def typed(text):
    subprocess.run([session.find_tool("xdotool"), "type", "--delay", "40", text], check=True)


def focus_name(node):
    """What a reader says the focus is on: a row of a list or table is told
    by the name of the list or table."""
    if node is None:
        return None
    if role(node) in ("table cell", "list item") and node.parent is not None:
        return node.parent.name.strip()
    return node.name.strip()


def focus_now(root):
    """The name of what has the focus, None while nothing has it or while
    it goes away under the reader (the drive list is rebuilt whenever a
    drive of the machine comes or goes)."""
    try:
        return focus_name(focused(root))
    except Exception:
        return None


def focus_is(root, name, kind=None, what=None):
    what = what or "the focus on %r" % name

    def on_it():
        node = focused(root)
        return node is not None and focus_name(node) == name and (kind is None or role(node) == kind)
    try:
        wait_for(what, on_it)
    except AssertionError as failure:
        raise AssertionError("%s; it is on %r" % (failure, focus_now(root)))


def press_and_move(root, key):
    """Presses `key` and waits until the focus is on another control; its name.
    Every control a round passes has a name of its own."""
    before = wait_for("a control with the focus", lambda: focus_now(root))
    keys(key)
    return wait_for("%s to move the focus from %r" % (key, before),
                    lambda: (lambda now: now if now is not None and now != before else None)(focus_now(root)))


def tab_round(root, limit=24):
    """The controls Tab visits, starting after the one with the focus, until
    the focus is back on it."""
    start = wait_for("a control with the focus", lambda: focus_now(root))
    seen = []
    while len(seen) < limit:
        seen.append(press_and_move(root, "Tab"))
        if seen[-1] == start:
            return seen
    raise AssertionError("Tab never came back to %r: %s" % (start, seen))


def rotation_of(round_seen, order):
    """Whether `round_seen` is `order` walked from one of its places."""
    at = order.index(round_seen[-1]) if round_seen and round_seen[-1] in order else -1
    return at >= 0 and round_seen == order[at + 1:] + order[:at + 1]


def tab_to(root, name, limit=24):
    for _ in range(limit):
        if focus_now(root) == name:
            return
        press_and_move(root, "Tab")
    focus_is(root, name)


def menu_by_keys(frame, key, wanted):
    keys(key)
    items = menu_items(popup_menu(frame))
    if wanted not in items:
        raise AssertionError("%s opens a menu of %s, without %r" % (key, items, wanted))
    return items


def close_menu(frame):
    keys("Escape")
    no_popup_menu(frame)


MAIN_ROUND = ["Wipe Disk", "View Data", "Refresh", "Settings", "Help", "Close", "System Local Disks",
              "Drive Information", "Task Log"]
VIEWER_ROUND = ["Previous cluster", "Cluster", "Next cluster", "Go to Cluster", "Close", "Cluster 0",
                "Position in the volume"]
HELP_MENU = ["Help", "Home Page", "GNU Licence", "About"]


def case_keyboard(program, shots):
    if session.find_tool("xdotool") is None:
        session.skip("needs xdotool")
    main = window(program, "Nullvane  - Portable", ("frame",))
    wait_for("the main window active", lambda: states(main).contains(pyatspi.STATE_ACTIVE))
    # The round in the order the window reads; Tab leaves the task log.
    seen = tab_round(main)
    if not rotation_of(seen, MAIN_ROUND):
        raise AssertionError("Tab goes round the main window as %s" % seen)

    # Each control shows the focus; the context menus open by Shift+F10 and by the Menu key.
    for area, wanted in (("System Local Disks", "Attach Disk Image…"), ("Drive Information", None),
                         ("Task Log", "Save Report…")):
        tab_to(main, area)
        session.screenshot(shots, "keyboard_focus_" + area.lower().replace(" ", "_"))
        if wanted is None:
            continue
        for key in ("shift+F10", "Menu"):
            menu_by_keys(main, key, wanted)
            close_menu(main)
            focus_is(main, area, what="the focus back on %s after its menu" % area)

    # The help menu: F10, its mnemonic, and Return, Space and Alt+Down on its button.
    if menu_by_keys(main, "F10", "About") != HELP_MENU:
        raise AssertionError("F10 opens a menu other than the help menu")
    close_menu(main)
    menu_by_keys(main, "alt+h", "About")
    close_menu(main)
    tab_to(main, "Help")
    for key in ("Return", "space", "alt+Down"):
        menu_by_keys(main, key, "GNU Licence")
        if key == "space":
            session.screenshot(shots, "keyboard_help_menu")
        close_menu(main)
        focus_is(main, "Help", what="the focus back on Help after its menu")

    # A wipe by keys alone.
    keys("alt+w")
    wizard = window(program, "Wiping Disk", ("dialog",))
    focus_is(wizard, "Perform Quick Format", "check box")
    # Above the check box in the round: the file systems.
    above = press_and_move(wizard, "shift+Tab")
    if above not in ("NTFS", "FAT", "FAT32"):
        raise AssertionError("Shift+Tab from the check box goes to %s" % above)
    # FAT32: its boot sector gives the viewer's scroll bar its bound.
    keys("alt+3")  # FAT&32
    wait_for("FAT32 chosen", lambda: states(find(wizard, "FAT32", "radio button")).contains(pyatspi.STATE_CHECKED))
    focus_is(wizard, "FAT32", "radio button")
    session.screenshot(shots, "keyboard_wizard_file_system")
    keys("Return")
    wait_for("the erasing pattern page", lambda: route_steps(wizard)[1] == ["Erasing Pattern"])
    keys("alt+o")  # &One Pass Zeros (quick)
    focus_is(wizard, "One Pass Zeros (quick)", "radio button")
    keys("Return")
    wait_for("the last page", lambda: route_steps(wizard)[1] == ["Finish"])
    focus_is(wizard, "Confirmation", "text")
    typed("ERASE ALL")
    wait_for("the typed confirmation", lambda: text_of(find(wizard, "Confirmation", "text")) == "ERASE ALL")
    session.screenshot(shots, "keyboard_confirmation")
    keys("Return")
    question = wait_for("the last question",
                        lambda: next((d for d in children(program.app) if role(d) in ("dialog", "alert")
                                      and showing(d) and find(d, "Yes", "push button")), None))
    wait_for("the focus in the last question", lambda: focused(question))
    keys("alt+y")
    wait_for("the wipe to complete", lambda: "Completed." in log_lines(main), timeout=JOB, interval=0.2)
    lines = log_lines(main)

    # Several lines of the log selected by keys and copied at once: all but
    # the first (Ctrl+A, then Ctrl+Space on the first line). Pasted into the
    # label box, which takes line breaks out, they all arrive.
    tab_to(main, "Task Log")
    keys("ctrl+Home", "ctrl+a", "ctrl+space")

    def selected_lines():
        table = find(main, "Task Log", "table")
        return [c.name.strip() for c in children(table) if role(c) == "table cell"
                and states(c).contains(pyatspi.STATE_SELECTED)]
    wait_for("every line but the first selected", lambda: selected_lines() == lines[1:])
    session.screenshot(shots, "keyboard_log_selection")
    menu_by_keys(main, "Menu", "Copy")
    keys("c")  # &Copy
    no_popup_menu(main)
    keys("alt+e")
    settings = window(program, "Settings", ("dialog",))
    keys("alt+l")  # Volume &Label
    focus_is(settings, "Volume Label", "text")
    keys("ctrl+a", "ctrl+v")
    wait_for("the copied lines pasted", lambda: text_of(find(settings, "Volume Label", "text")) == "".join(lines[1:]))
    keys("Escape")
    gone(program, "Settings")

    # The viewer by keys.
    keys("alt+v")
    viewer = window(program, "View Disk Data", ("dialog",))
    seen = tab_round(viewer)
    if not rotation_of(seen, VIEWER_ROUND):
        raise AssertionError("Tab goes round the viewer as %s" % seen)
    tab_to(viewer, "Next cluster")
    keys("space")
    wait_for("cluster 1", lambda: value_of(find(viewer, "Cluster", "spin button")) == 1 and
             find(viewer, "Cluster 1", "text") is not None)
    tab_to(viewer, "Cluster 1")
    session.screenshot(shots, "keyboard_viewer_hex_view")
    after = press_and_move(viewer, "Tab")
    if after != "Position in the volume":
        raise AssertionError("Tab from the hex view goes to %s" % after)
    bar = find(viewer, "Position in the volume", "scroll bar")
    position = int(value_of(bar))
    keys("Right")
    wait_for("the next cluster by the scroll bar", lambda: int(value_of(bar)) == position + 1 and
             value_of(find(viewer, "Cluster", "spin button")) == position + 1)
    session.screenshot(shots, "keyboard_viewer_scroll_bar")
    keys("Escape")
    gone(program, "View Disk Data")
    keys("alt+c")
    program.process.wait(LONG)


# Each case, whether its image is formatted first, and its size in MiB.
CASES = {"walk": (case_walk, True, 8), "atspi": (case_atspi, False, 8), "keyboard": (case_keyboard, False, 40)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--program", required=True)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--screenshots", default="")
    options = parser.parse_args()
    if session.INNER not in os.environ:
        sys.exit(session.run_outer(os.path.abspath(__file__), options.case, sys.argv[2:]))
    run, formatted, megabytes = CASES[options.case]
    program = Program(options, formatted, megabytes)
    try:
        attach_to_program(program)
        run(program, options.screenshots)
    except AssertionError as failure:
        print("FAIL: %s" % failure, flush=True)
        try:
            session.screenshot(options.screenshots, options.case + "_failure")
        except Exception:
            pass
        sys.exit(1)
    except Exception:
        traceback.print_exc()
        sys.exit(1)
    finally:
        program.close()
    print("PASS: %s" % options.case, flush=True)


if __name__ == "__main__":
    main()
