#!/usr/bin/python3
"""Drives the desktop program's window through the accessibility tree (AT-SPI)
and the X server, for the ui integration tests. Run inside the test's session
bus and virtual display (DISPLAY and DBUS_SESSION_BUS_ADDRESS set).

  ui_driver.py --pid PID wait NAME [ROLE]     until a showing NAME is there
  ui_driver.py --pid PID gone NAME [ROLE]     until no showing NAME is left
  ui_driver.py --pid PID click NAME [ROLE]    the first action of NAME
  ui_driver.py --pid PID click-clear NAME ROLE COVER
                                              once COVER shows settled inside
                                              the window: NAME must lie inside
                                              it too, apart from COVER; then
                                              clicks it
  ui_driver.py --pid PID type NAME TEXT       replaces an entry's text
  ui_driver.py --pid PID value NAME           prints an entry's text
  ui_driver.py --pid PID enabled NAME [ROLE]  until NAME can be used
  ui_driver.py --pid PID texts NAME           prints the showing labels below
                                              NAME, one a line, once there is one
  ui_driver.py --pid PID frame                prints "visible WIDTH HEIGHT TITLE"
  ui_driver.py --pid PID close                asks the window to close (as a
                                              window manager's close does)
  ui_driver.py --pid PID xid                  prints the X id of the mapped window
  ui_driver.py --pid PID windows              prints "ID mapped|unmapped" for each
                                              top-level window of the program
  ui_driver.py --pid PID unmapped             until the program has top-level
                                              windows and none is mapped
  ui_driver.py --pid PID wm-class             prints "INSTANCE CLASS" (WM_CLASS)
                                              of the mapped window
  ui_driver.py --pid PID dump                 prints the tree
  ui_driver.py fake-wm NAME                   announces a window manager
                                              called NAME until killed
  ui_driver.py tray-host FILE                 a tray (StatusNotifierWatcher) on
                                              the session bus; each item that
                                              registers adds "BUS PATH" to FILE
  ui_driver.py tray-menu FILE                 prints the labels of the first
                                              registered item's menu, one a line
                                              ("-" for a separator)
  ui_driver.py tray-click FILE LABEL          clicks that menu entry

Every wait ends after --timeout seconds (default 20) with status 1 and the
tree on standard error. Names match exactly; ROLE is an AT-SPI role name
such as "push button" or "label".
"""
import argparse
import signal
import sys
import time

POLL = 0.1  # seconds between two looks at the tree


def apps_of(pid):
    import pyatspi
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.get_process_id() == pid:
                yield app
        except Exception:
            continue


def walk(node, depth=0, limit=60):
    """Every node below node, depth first, bounded in depth."""
    if node is None or depth > limit:
        return
    yield node, depth
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1, limit)


_a11y_bus = []


def a11y_bus():
    """A connection of our own to the accessibility bus. libatspi keeps each
    node's states in a cache that only its events update, and the program
    sends those events only once it has heard of this process's listener: a
    window hidden in between would read as showing for good. States are
    therefore asked of the program itself, on this connection."""
    from gi.repository import Gio
    if not _a11y_bus:
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                    None, None, Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        _a11y_bus.append(Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None))
    return _a11y_bus[0]


def showing(node):
    from gi.repository import Gio
    import pyatspi
    try:
        words = a11y_bus().call_sync(node.app.bus_name, node.path, "org.a11y.atspi.Accessible",
                                     "GetState", None, None, Gio.DBusCallFlags.NONE, 5000,
                                     None).unpack()[0]
        bit = int(pyatspi.STATE_SHOWING)
        return bool(words[bit // 32] >> (bit % 32) & 1)
    except Exception:
        return False


def find(pid, name, role=None):
    for app in apps_of(pid):
        for node, _ in walk(app):
            try:
                if node.name != name:
                    continue
                if role is not None and node.getRoleName() != role:
                    continue
            except Exception:
                continue
            if showing(node):
                return node
    return None


def dump(pid, out):
    for app in apps_of(pid):
        for node, depth in walk(app):
            try:
                out.write("%s%s %r%s\n" % ("  " * depth, node.getRoleName(), node.name,
                                           "" if showing(node) else " (hidden)"))
            except Exception:
                continue


def until(timeout, look):
    deadline = time.monotonic() + timeout
    while True:
        result = look()
        if result:
            return result
        if time.monotonic() >= deadline:
            return None
        time.sleep(POLL)


def fail(args, what):
    sys.stderr.write("ui_driver: %s\n" % what)
    dump(args.pid, sys.stderr)
    return 1


def cmd_wait(args):
    if until(args.timeout, lambda: find(args.pid, args.name, args.role)):
        return 0
    return fail(args, "no showing %r (%s)" % (args.name, args.role))


def cmd_gone(args):
    if until(args.timeout, lambda: find(args.pid, args.name, args.role) is None):
        return 0
    return fail(args, "%r still showing" % args.name)


def cmd_enabled(args):
    import pyatspi

    def usable():
        node = find(args.pid, args.name, args.role)
        return node is not None and node.getState().contains(pyatspi.STATE_SENSITIVE)
    if until(args.timeout, usable):
        return 0
    return fail(args, "%r not usable" % args.name)


def cmd_texts(args):
    def labels():
        node = find(args.pid, args.name)
        if node is None:
            return None
        return [n.name for n, _ in walk(node)
                if n.getRoleName() == "label" and n.name and showing(n)]
    found = until(args.timeout, labels)
    if not found:
        return fail(args, "no text below %r" % args.name)
    for text in found:
        print(text)
    return 0


def cmd_click(args):
    node = until(args.timeout, lambda: find(args.pid, args.name, args.role))
    if node is None:
        return fail(args, "nothing to click named %r" % args.name)
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("click", "press", "activate"):
            action.doAction(i)
            return 0
    return fail(args, "%r has no click action" % args.name)


def extents(node):
    import pyatspi
    ext = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return ext.x, ext.y, ext.width, ext.height


def inside(inner, outer):
    x, y, w, h = inner
    ox, oy, ow, oh = outer
    return w > 0 and h > 0 and x >= ox and y >= oy and x + w <= ox + ow and y + h <= oy + oh


def apart(a, b):
    ax, ay, aw, ah = a
    bx, by, bw, bh = b
    return ax + aw <= bx or bx + bw <= ax or ay + ah <= by or by + bh <= ay


def look_once(pid, name, role, cover):
    """(frame, cover, node) from one walk of the tree, each None when not
    showing: the cover lasts seconds, a walk can take one."""
    frame = cover_node = node = None
    for app in apps_of(pid):
        for n, depth in walk(app):
            try:
                if not showing(n):
                    continue
                if frame is None and depth == 1 and n.getRoleName() == "frame":
                    frame = n
                elif cover_node is None and n.name == cover:
                    cover_node = n
                elif node is None and n.name == name and n.getRoleName() == role:
                    node = n
            except Exception:
                continue
            if frame is not None and cover_node is not None and node is not None:
                return frame, cover_node, node
    return frame, cover_node, node


def click_node(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("click", "press", "activate"):
            action.doAction(i)
            return True
    return False


def cmd_click_clear(args):
    """Checks, in one look, what a user sees while COVER (a bar that slides in
    over the bottom of the window) shows: NAME wholly in the window and
    nowhere under COVER; then clicks NAME while COVER is still there."""
    def settled():
        found = look_once(args.pid, args.name, args.role, args.cover)
        if None in found:
            return None
        frame, cover, node = (extents(n) for n in found)
        if not inside(cover, frame):
            return None  # still sliding in
        return frame, cover, node, found[2]
    found = until(args.timeout, settled)
    if found is None:
        return fail(args, "no showing %r with %r settled in the window" % (args.name, args.cover))
    frame, cover, node, widget = found
    if not inside(node, frame):
        return fail(args, "%r at %r is not wholly in the window at %r" % (args.name, node, frame))
    if not apart(node, cover):
        return fail(args, "%r at %r lies under %r at %r" % (args.name, node, args.cover, cover))
    if not click_node(widget):
        return fail(args, "%r has no click action" % args.name)
    return 0


def cmd_type(args):
    node = until(args.timeout, lambda: find(args.pid, args.name, "text")
                 or find(args.pid, args.name, "password text"))
    if node is None:
        return fail(args, "no entry named %r" % args.name)
    node.queryEditableText().setTextContents(args.text)
    return 0


def cmd_value(args):
    node = until(args.timeout, lambda: find(args.pid, args.name, "text"))
    if node is None:
        return fail(args, "no entry named %r" % args.name)
    print(node.queryText().getText(0, -1))
    return 0


def cmd_frame(args):
    import pyatspi
    for app in apps_of(args.pid):
        for node, _ in walk(app, limit=1):
            if node.getRoleName() != "frame":
                continue
            ext = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            print("%s %d %d %s" % ("visible" if showing(node) else "hidden",
                                   ext.width, ext.height, node.name))
            return 0
    return fail(args, "no frame")


def x_windows_of(pid):
    from Xlib import X, display
    d = display.Display()
    pid_atom = d.intern_atom("_NET_WM_PID")
    found = []
    for w in d.screen().root.query_tree().children:
        prop = w.get_full_property(pid_atom, X.AnyPropertyType)
        if prop is not None and len(prop.value) and prop.value[0] == pid:
            found.append(w)
    return d, found


def cmd_close(args):
    from Xlib import X
    from Xlib.protocol import event
    d, windows = x_windows_of(args.pid)
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    sent = 0
    for w in windows:
        attrs = w.get_attributes()
        if attrs.map_state != X.IsViewable:
            continue
        if delete not in (w.get_wm_protocols() or []):
            continue
        message = event.ClientMessage(window=w, client_type=protocols,
                                      data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        w.send_event(message)
        sent += 1
    d.flush()
    if sent == 0:
        return fail(args, "no mapped window of pid %d takes WM_DELETE_WINDOW" % args.pid)
    return 0


def cmd_xid(args):
    from Xlib import X
    _, windows = x_windows_of(args.pid)
    for w in windows:
        if w.get_attributes().map_state == X.IsViewable:
            print("0x%x" % w.id)
            return 0
    return fail(args, "no mapped window of pid %d" % args.pid)


def cmd_wm_class(args):
    from Xlib import X
    _, windows = x_windows_of(args.pid)
    for w in windows:
        if w.get_attributes().map_state == X.IsViewable:
            instance, cls = w.get_wm_class() or ("", "")
            print("%s %s" % (instance, cls))
            return 0
    return fail(args, "no mapped window of pid %d" % args.pid)


def x_toplevel_states(pid):
    """(id, mapped) of each top-level window of the program that a window
    manager could close (popups and the client leader are left out)."""
    from Xlib import X
    d, windows = x_windows_of(pid)
    delete = d.intern_atom("WM_DELETE_WINDOW")
    return [(w.id, w.get_attributes().map_state == X.IsViewable)
            for w in windows if delete in (w.get_wm_protocols() or [])]


def cmd_windows(args):
    for wid, mapped in x_toplevel_states(args.pid):
        print("0x%x %s" % (wid, "mapped" if mapped else "unmapped"))
    return 0


def cmd_unmapped(args):
    states = []

    def all_unmapped():
        states[:] = x_toplevel_states(args.pid)
        return states and not any(mapped for _, mapped in states)
    if until(args.timeout, all_unmapped):
        return 0
    return fail(args, "windows still mapped: %s" % ", ".join(
        "0x%x %s" % (wid, "mapped" if mapped else "unmapped") for wid, mapped in states))


def cmd_dump(args):
    dump(args.pid, sys.stdout)
    return 0


def cmd_fake_wm(args):
    """Sets the EWMH check window that names the window manager, as a real
    one does, and keeps it until SIGTERM."""
    from Xlib import X, Xatom, display
    d = display.Display()
    root = d.screen().root
    check = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
    supporting = d.intern_atom("_NET_SUPPORTING_WM_CHECK")
    wm_name = d.intern_atom("_NET_WM_NAME")
    utf8 = d.intern_atom("UTF8_STRING")
    for w in (root, check):
        w.change_property(supporting, Xatom.WINDOW, 32, [check.id])
    check.change_property(wm_name, utf8, 8, args.name.encode())
    d.flush()
    print("ready", flush=True)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    for _ in range(36000):  # at most an hour
        if stop:
            break
        time.sleep(POLL)
    root.delete_property(supporting)
    d.flush()
    return 0


WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def cmd_tray_host(args):
    """Stands in for the desktop's tray: owns the watcher name and notes every
    item that registers. Ends on SIGTERM, or after an hour at most."""
    from gi.repository import Gio, GLib
    items = []
    loop = GLib.MainLoop()

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            # Items may register by object path; the bus name is the sender's.
            bus, obj = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            items.append(bus + obj)
            with open(args.file, "a") as f:
                f.write("%s %s\n" % (bus, obj))
            conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             "StatusNotifierItemRegistered", GLib.Variant("(s)", (bus + obj,)))
        invocation.return_value(None)

    def on_get(conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
    bus.register_object("/StatusNotifierWatcher", info, on_call, on_get, None)

    def acquired(*_):
        print("ready", flush=True)

    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                   Gio.BusNameOwnerFlags.NONE, acquired, None)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.timeout_add_seconds(3600, loop.quit)
    loop.run()
    return 0


def tray_menu(file):
    """(bus, connection, menu bus name, menu path, [(id, label)]) of the first
    registered item."""
    from gi.repository import Gio, GLib
    with open(file) as f:
        bus_name, item_path = f.readline().split()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    menu_path = bus.call_sync(bus_name, item_path, "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")),
                              None, Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    layout = bus.call_sync(bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                           GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE,
                           5000, None).unpack()[1]
    entries = []
    for child in layout[2]:
        ident, props, _ = child
        if props.get("type") == "separator":
            entries.append((ident, "-"))
        elif props.get("visible", True):
            entries.append((ident, props.get("label", "")))
    return bus, bus_name, menu_path, entries


def cmd_tray_menu(args):
    for _, label in tray_menu(args.file)[3]:
        print(label)
    return 0


def cmd_tray_click(args):
    from gi.repository import Gio, GLib
    bus, bus_name, menu_path, entries = tray_menu(args.file)
    for ident, label in entries:
        if label == args.label:
            try:
                bus.call_sync(bus_name, menu_path, "com.canonical.dbusmenu", "Event",
                              GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("i", 0), 0)),
                              None, Gio.DBusCallFlags.NONE, 5000, None)
            except GLib.Error as error:
                # An entry that ends the program may end it before the reply.
                if "NoReply" not in str(error):
                    raise
            return 0
    sys.stderr.write("ui_driver: no tray entry %r in %r\n" % (args.label, entries))
    return 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pid", type=int, default=0)
    parser.add_argument("--timeout", type=float, default=20.0)
    sub = parser.add_subparsers(dest="cmd", required=True)
    # Each subcommand and its positional arguments ("?" marks an optional one).
    commands = {
        "wait": ["name", "role?"], "gone": ["name", "role?"], "click": ["name", "role?"],
        "click-clear": ["name", "role", "cover"],
        "enabled": ["name", "role?"], "value": ["name"], "texts": ["name"],
        "type": ["name", "text"], "frame": [], "close": [], "xid": [], "windows": [], "unmapped": [],
        "wm-class": [],
        "dump": [], "tray-host": ["file"], "tray-menu": ["file"],
        "tray-click": ["file", "label"], "fake-wm": ["name"],
    }
    for command, positional in commands.items():
        p = sub.add_parser(command)
        for arg in positional:
            if arg.endswith("?"):
                p.add_argument(arg[:-1], nargs="?")
            else:
                p.add_argument(arg)
    args = parser.parse_args()
    handlers = {"wait": cmd_wait, "gone": cmd_gone, "click": cmd_click,
                "click-clear": cmd_click_clear, "wm-class": cmd_wm_class, "enabled": cmd_enabled,
                "type": cmd_type, "texts": cmd_texts, "value": cmd_value, "frame": cmd_frame, "close": cmd_close, "xid": cmd_xid, "windows": cmd_windows, "unmapped": cmd_unmapped, "dump": cmd_dump,
                "fake-wm": cmd_fake_wm, "tray-host": cmd_tray_host, "tray-menu": cmd_tray_menu,
                "tray-click": cmd_tray_click}
    return handlers[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
