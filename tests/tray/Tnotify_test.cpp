#include "tray/Tnotify.h"

#include "core/Notices.h"
#include "tray/TrayHost.h"

#include <QApplication>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Log = std::vector<std::string>;

// Offscreen has no tray and really popping a menu proves nothing here, so
// both go through the component's seams.
class ProbeNotify : public Tnotify {
public:
    // The log is held by reference, so it must outlive the probe; every user declares it before
    // the probe.
    ProbeNotify(QObject* owner, Log& log)
        : Tnotify(owner)
        , m_log(log)
    { }

    // This is what trayAvailable reports, letting a test switch the tray on and off between calls.
    bool trayPresent = true;
    std::vector<QMenu*> opened;
    using Tnotify::setStatusNotifierHost;

protected:
    bool trayAvailable() const override { return trayPresent; }
    // Instead of popping the menu it logs "menu" and keeps the pointer, so tests can check both
    // the order against handlers and which menu would have opened.
    void openMenu(QMenu* menu, const QPoint&) override
    {
        m_log.push_back("menu");
        opened.push_back(menu);
    }

private:
    Log& m_log;
};

// Restore is seen where the user sees it: the window being shown.
class ShowRecorder : public QObject {
public:
    explicit ShowRecorder(Log& log)
        : m_log(log)
    { }

protected:
    // Returning false passes the show event on to the form unchanged; the filter only observes.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            m_log.push_back("shown");
        return false;
    }

private:
    Log& m_log;
};

QIcon testIcon(Qt::GlobalColor colour)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(colour);
    return QIcon(pixmap);
}

// Captures the log by reference and the name by pointer, so both must outlive the handler; since
// the expected logs hold bare names, the tests also require each handler to get a null sender.
TnotifyEvent recorder(Log& log, const char* name)
{
    return [&log, name](QObject* sender) {
        log.push_back(sender ? std::string(name) + " with a sender" : std::string(name));
    };
}

class TnotifyTest : public testing::Test {
protected:
    // The form gets a fixed geometry and is shown before the component exists; the component's
    // parent is the form, so deleting the form deletes it.
    void SetUp() override
    {
        form = std::make_unique<QWidget>();
        form->setGeometry(40, 50, 320, 200);
        form->show();
        notify = new ProbeNotify(form.get(), log); // owned by the form
        notify->Hint = QStringLiteral("Kestro");
        notify->Icon = testIcon(Qt::red);
        // The filter is installed after show(), so the form's first showing is not logged.
        form->installEventFilter(&showRecorder);
    }

    void assignEvents()
    {
        notify->OnIconClick = recorder(log, "Click");
        notify->OnIconMouseMove = recorder(log, "MouseMove");
        notify->OnIconRightClick = recorder(log, "RightClick");
        notify->OnIconDblClick = recorder(log, "DblClick");
        notify->OnIconRightDoubleClick = recorder(log, "RightDoubleClick");
    }

    // The 16-pixel picture the tray was given.
    QImage shownPicture() const { return notify->trayIcon()->icon().pixmap(16).toImage(); }

    // The program in the tray, with the log cleared.
    void goToTray()
    {
        // A failed ASSERT here leaves only this helper, so the calling test carries on with an
        // uncleared log.
        notify->ToTray();
        ASSERT_TRUE(notify->hidden);
        ASSERT_FALSE(form->isVisible());
        // Clearing after ToTray means any later "shown" comes from the call under test.
        log.clear();
    }

    Log log;
    // Declared after log, so the recorder binds to an already constructed member.
    ShowRecorder showRecorder{log};
    std::unique_ptr<QWidget> form;
    ProbeNotify* notify = nullptr;
    QMenu menu;
};

// Each row sets the handlers, RestoreOnDBL and whether a menu is given, sends one code to WndProc
// while in the tray, and lists the log that must follow.
struct DispatchCase {
    const char* name;
    int code;
    bool restoreOnDbl;
    bool withMenu;
    bool withEvents;
    Log expected; // "shown": Restore ran; "menu": the menu was opened
};

// By these rows only the codes named move, left release, left double, right press and right
// release do anything; left double restores before its handler, right press calls its handler
// before the menu, and right release goes to OnIconRightDoubleClick.
const DispatchCase dispatchCases[] = {
    {"move", 0x200, true, true, true, {"MouseMove"}},
    {"move, no events", 0x200, true, true, false, {}},
    {"left press", 0x201, true, true, true, {}},
    {"left release", 0x202, true, true, true, {"Click"}},
    {"left release, no events", 0x202, true, true, false, {}},
    {"left double", 0x203, true, true, true, {"shown", "DblClick"}},
    {"left double, no restore", 0x203, false, true, true, {"DblClick"}},
    {"left double, no events", 0x203, true, true, false, {"shown"}},
    {"left double, nothing", 0x203, false, false, false, {}},
    {"right press", 0x204, true, true, true, {"RightClick", "menu"}},
    {"right press, no menu", 0x204, true, false, true, {"RightClick"}},
    {"right press, no events", 0x204, true, true, false, {"menu"}},
    {"right press, nothing", 0x204, false, false, false, {}},
    {"right release", 0x205, true, true, true, {"RightDoubleClick"}},
    {"right release, no events", 0x205, true, true, false, {}},
    {"right double", 0x206, true, true, true, {}},
    {"zero", 0x000, true, true, true, {}},
    {"middle press", 0x207, true, true, true, {}},
    {"middle release", 0x208, true, true, true, {}},
    {"middle double", 0x209, true, true, true, {}},
    {"wheel", 0x20A, true, true, true, {}},
    {"the callback message itself", 0x40B, true, true, true, {}},
};

TEST_F(TnotifyTest, DispatchTable)
{
    for (const DispatchCase& c : dispatchCases) {
        SCOPED_TRACE(c.name);
        // Handlers are cleared each round because assignEvents runs only for some rows and the
        // last row's handlers would otherwise remain.
        notify->OnIconClick = notify->OnIconMouseMove = notify->OnIconRightClick = nullptr;
        notify->OnIconDblClick = notify->OnIconRightDoubleClick = nullptr;
        if (c.withEvents)
            assignEvents();
        notify->RestoreOnDBL = c.restoreOnDbl;
        notify->Popupmenu = c.withMenu ? &menu : nullptr;
        notify->opened.clear();
        // Each row starts hidden with an empty log, so only WndProc's effects are compared.
        goToTray();

        notify->WndProc(c.code);

        EXPECT_EQ(log, c.expected);
        const auto logged = [&](const char* what) {
            return std::find(c.expected.begin(), c.expected.end(), what) != c.expected.end();
        };
        // The other checks come from the expected log: for "left double" it is {"shown",
        // "DblClick"}, so hidden must be false, the form visible and no menu opened.
        EXPECT_EQ(notify->hidden, !logged("shown"));
        EXPECT_EQ(form->isVisible(), logged("shown"));
        EXPECT_EQ(notify->opened, logged("menu") ? std::vector<QMenu*>{&menu} : std::vector<QMenu*>{});
    }
}

TEST_F(TnotifyTest, DoubleClickAsPressReleaseDoubleRelease)
{
    assignEvents();
    notify->RestoreOnDBL = true;
    goToTray();

    // Each release logs Click and the double both restores and logs DblClick, giving four entries
    // with the restore before DblClick.
    for (int code : {0x201, 0x202, 0x203, 0x202})
        notify->WndProc(code);

    EXPECT_EQ(log, (Log{"Click", "shown", "DblClick", "Click"}));
    EXPECT_FALSE(notify->hidden);
}

TEST_F(TnotifyTest, DoubleClickWhileShownChangesNothingVisible)
{
    notify->RestoreOnDBL = true;
    notify->OnIconDblClick = recorder(log, "DblClick");
    const QRect before = form->geometry();

    // The form was never put away, so the double click only calls the handler: no "shown" is
    // logged and the geometry stays as SetUp set it.
    notify->WndProc(0x203);

    EXPECT_EQ(log, Log{"DblClick"});
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(form->geometry(), before);
}

TEST_F(TnotifyTest, QtActivationsMapOntoPointerCodes)
{
    struct Case {
        const char* name;
        QSystemTrayIcon::ActivationReason reason;
        Log expected;
    };
    // Trigger behaves as left release, DoubleClick as left double and Context as right press;
    // MiddleClick and Unknown reach nothing.
    const Case cases[] = {
        {"trigger", QSystemTrayIcon::Trigger, {"Click"}},
        {"double click", QSystemTrayIcon::DoubleClick, {"shown", "DblClick"}},
        {"context", QSystemTrayIcon::Context, {"RightClick", "menu"}},
        {"middle click", QSystemTrayIcon::MiddleClick, {}},
        {"unknown", QSystemTrayIcon::Unknown, {}},
    };
    assignEvents();
    notify->RestoreOnDBL = true;
    notify->Popupmenu = &menu;
    // Without a StatusNotifier host the activation reasons are read as an XEmbed tray gives them.
    notify->setStatusNotifierHost(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Re-hides the form after the double-click row restored it, and clears the log.
        goToTray();
        emit notify->trayIcon()->activated(c.reason);
        EXPECT_EQ(log, c.expected);
    }
}

// A StatusNotifier host activates once per click and never reports a double
// click: its activation restores as an XEmbed tray's double click does.
TEST_F(TnotifyTest, AStatusNotifierActivationRestoresLikeADoubleClick)
{
    struct Case {
        const char* name;
        QSystemTrayIcon::ActivationReason reason;
        bool restoreOnDbl;
        Log expected;
    };
    // With a StatusNotifier host a Trigger is taken as a double click: it restores only when
    // RestoreOnDBL is set and then calls OnIconDblClick, not OnIconClick.
    const Case cases[] = {
        {"activation", QSystemTrayIcon::Trigger, true, {"shown", "DblClick"}},
        {"activation, no restore", QSystemTrayIcon::Trigger, false, {"DblClick"}},
        {"context", QSystemTrayIcon::Context, true, {"RightClick", "menu"}},
        {"secondary activation", QSystemTrayIcon::MiddleClick, true, {}},
    };
    assignEvents();
    notify->Popupmenu = &menu;
    notify->setStatusNotifierHost(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notify->RestoreOnDBL = c.restoreOnDbl;
        goToTray();
        emit notify->trayIcon()->activated(c.reason);
        EXPECT_EQ(log, c.expected);
        // The form must be visible exactly when the row's log starts with "shown".
        EXPECT_EQ(form->isVisible(), !c.expected.empty() && c.expected.front() == "shown") << "visible";
    }
}

// Qt's XEmbed tray pops the icon's context menu itself before it reports
// Context; opening it again would give two menus.
TEST_F(TnotifyTest, MenuAlreadyOnScreenIsNotOpenedAgain)
{
    QMenu staleMenu;
    staleMenu.addAction(QStringLiteral("&Restore"));
    menu.addAction(QStringLiteral("&Restore"));
    assignEvents();

    notify->Popupmenu = &menu;
    // AddIcon hands Popupmenu to the tray icon as its context menu.
    notify->AddIcon();
    ASSERT_EQ(notify->trayIcon()->contextMenu(), &menu);
    menu.popup(QPoint(10, 10));
    ASSERT_TRUE(menu.isVisible());
    // With the icon's menu already visible, Context only calls the right-click handler and nothing
    // is opened.
    emit notify->trayIcon()->activated(QSystemTrayIcon::Context);
    EXPECT_EQ(log, Log{"RightClick"});
    menu.hide();

    // The menu was swapped after the icon took the old one: Qt pops the old.
    log.clear();
    // The icon takes staleMenu and Popupmenu then switches; with the icon's own menu on screen,
    // nothing may open even though Popupmenu names another menu.
    notify->Popupmenu = &staleMenu;
    notify->AddIcon();
    notify->Popupmenu = &menu;
    staleMenu.popup(QPoint(10, 10));
    emit notify->trayIcon()->activated(QSystemTrayIcon::Context);
    EXPECT_EQ(log, Log{"RightClick"});
    staleMenu.hide();

    log.clear();
    // With no menu on screen, the same activation opens Popupmenu after the handler.
    emit notify->trayIcon()->activated(QSystemTrayIcon::Context);
    EXPECT_EQ(log, (Log{"RightClick", "menu"}));
}

TEST_F(TnotifyTest, DestroyedMenuIsNeverOpened)
{
    assignEvents();
    {
        auto doomed = std::make_unique<QMenu>();
        notify->Popupmenu = doomed.get();
        // The menu dies when this block ends, and the icon's context menu must then read null.
        notify->AddIcon();
    }
    EXPECT_EQ(notify->trayIcon()->contextMenu(), nullptr);
    // Both the raw code and the Qt activation still call the handler but open nothing.
    notify->WndProc(0x204);
    emit notify->trayIcon()->activated(QSystemTrayIcon::Context);
    EXPECT_EQ(log, (Log{"RightClick", "RightClick"}));
    EXPECT_TRUE(notify->opened.empty());
}

TEST_F(TnotifyTest, MenuDestroyedByTheRightClickHandlerIsNotOpened)
{
    auto doomed = std::make_unique<QMenu>();
    notify->Popupmenu = doomed.get();
    // The handler destroys the menu, so whether to open it must be decided after the handler
    // returns.
    notify->OnIconRightClick = [&](QObject*) {
        log.push_back("RightClick");
        doomed.reset();
    };

    notify->WndProc(0x204);

    EXPECT_EQ(log, Log{"RightClick"});
    EXPECT_TRUE(notify->opened.empty());
}

// Each row sets the tray's presence and start state, calls ToTray or Restore, and checks hidden,
// visibility and minimised state.
struct StateCase {
    const char* name;
    bool tray;
    bool startHidden;
    bool toTray; // else Restore
    bool hidden;
    bool visible;
    bool minimized;
};

// With a tray ToTray hides the form; without one it minimises instead but still sets hidden;
// Restore always brings the form back normal and clears hidden.
const StateCase stateCases[] = {
    {"shown, to tray", true, false, true, true, false, false},
    {"shown, restore", true, false, false, false, true, false},
    {"hidden, to tray", true, true, true, true, false, false},
    {"hidden, restore", true, true, false, false, true, false},
    // Without a notification area the window must stay reachable.
    {"no tray: shown, to tray", false, false, true, true, true, true},
    {"no tray: shown, restore", false, false, false, false, true, false},
    {"no tray: hidden, to tray", false, true, true, true, true, true},
    {"no tray: hidden, restore", false, true, false, false, true, false},
};

TEST_F(TnotifyTest, HiddenStateTable)
{
    const QRect place = form->geometry();
    for (const StateCase& c : stateCases) {
        SCOPED_TRACE(c.name);
        // Restore and DeleteIcon undo the previous row, so each starts shown with no icon.
        notify->Restore();
        notify->DeleteIcon();
        notify->trayPresent = c.tray;
        if (c.startHidden)
            notify->ToTray();
        ASSERT_EQ(notify->hidden, c.startHidden);

        if (c.toTray)
            notify->ToTray();
        else
            notify->Restore();

        EXPECT_EQ(notify->hidden, c.hidden);
        EXPECT_EQ(form->isVisible(), c.visible);
        EXPECT_EQ(form->isMinimized(), c.minimized);
        // Hiding, minimising and restoring must never move or resize the form.
        EXPECT_EQ(form->geometry(), place);
        // Restore leaves the icon as it is; ToTray always shows it.
        EXPECT_EQ(notify->trayIcon()->isVisible(), c.startHidden || c.toTray);
    }
}

TEST_F(TnotifyTest, TrayThatAppearsLaterIsUsed)
{
    // The first ToTray, without a tray, minimises; the second, with one, hides the minimised form.
    notify->trayPresent = false;
    notify->ToTray();
    ASSERT_TRUE(form->isMinimized());

    notify->trayPresent = true;
    notify->ToTray();
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(notify->hidden);

    // Another window is made active so Restore must take activation back, not just show the form.
    QWidget other;
    other.show();
    other.activateWindow();
    QApplication::processEvents();
    ASSERT_EQ(QApplication::activeWindow(), &other);

    notify->Restore();
    QApplication::processEvents();
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->isMinimized());
    EXPECT_FALSE(notify->hidden);
    EXPECT_EQ(QApplication::activeWindow(), form.get());
}

TEST_F(TnotifyTest, MinimisingByHandDoesNotTouchHidden)
{
    // hidden follows only ToTray, so a hand minimise leaves it false and Restore then does
    // nothing.
    form->showMinimized();
    EXPECT_FALSE(notify->hidden);
    notify->Restore();
    EXPECT_TRUE(form->isMinimized()) << "Restore acts only after ToTray";
}

TEST_F(TnotifyTest, RestoreBringsBackAMaximisedWindowMaximised)
{
    // The no-tray path minimises; Restore must then return the form to maximised, not to normal.
    form->showMaximized();
    notify->trayPresent = false;
    notify->ToTray();
    notify->Restore();
    EXPECT_TRUE(form->isMaximized());
    EXPECT_FALSE(form->isMinimized());
}

TEST_F(TnotifyTest, TipIsTheFirst62CharactersOfHint)
{
    const QString clef = QString::fromUtf8("\xF0\x9D\x84\x9E"); // one character, two UTF-16 units
    struct Case {
        const char* name;
        QString hint;
        QString tip;
    };
    // The tip counts a surrogate pair as one character: a pair as the 62nd stays whole, one as the
    // 63rd is dropped, and 70 pairs become 62 pairs, 124 UTF-16 units.
    const Case cases[] = {
        {"empty", QString(), QString()},
        {"short", QStringLiteral("Kestro"), QStringLiteral("Kestro")},
        {"61", QString(61, QLatin1Char('a')), QString(61, QLatin1Char('a'))},
        {"62", QString(62, QLatin1Char('b')), QString(62, QLatin1Char('b'))},
        {"63", QString(63, QLatin1Char('c')), QString(62, QLatin1Char('c'))},
        {"200", QString(199, QLatin1Char('d')) + QLatin1Char('e'), QString(62, QLatin1Char('d'))},
        {"pair as the 62nd", QString(61, QLatin1Char('f')) + clef + QLatin1Char('g'),
         QString(61, QLatin1Char('f')) + clef},
        {"pair as the 63rd", QString(62, QLatin1Char('h')) + clef, QString(62, QLatin1Char('h'))},
        {"pairs only", clef.repeated(70), clef.repeated(62)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notify->Hint = c.hint;
        EXPECT_EQ(notify->tipText(), c.tip);
        // DeleteIcon comes first because AddIcon on a shown icon keeps its old tip.
        notify->DeleteIcon();
        notify->AddIcon();
        EXPECT_EQ(notify->trayIcon()->toolTip(), c.tip);
    }
}

TEST_F(TnotifyTest, AddWhileShownChangesNothing)
{
    notify->AddIcon();
    const QImage firstIcon = shownPicture();
    notify->Hint = QStringLiteral("changed");
    notify->Icon = testIcon(Qt::blue);

    // Neither this AddIcon nor the ToTray after it takes the new Hint or Icon.
    notify->AddIcon();
    notify->ToTray();
    EXPECT_EQ(notify->trayIcon()->toolTip(), QStringLiteral("Kestro"));
    EXPECT_EQ(shownPicture(), firstIcon);

    // Only after DeleteIcon does AddIcon read Hint and Icon again.
    notify->DeleteIcon();
    EXPECT_FALSE(notify->trayIcon()->isVisible());
    notify->AddIcon();
    EXPECT_TRUE(notify->trayIcon()->isVisible());
    EXPECT_EQ(notify->trayIcon()->toolTip(), QStringLiteral("changed"));
    EXPECT_EQ(shownPicture(), notify->Icon.pixmap(16).toImage());
}

TEST_F(TnotifyTest, DiesWithItsOwner)
{
    // QPointer becomes null when its object is deleted, so this shows the form's destruction took
    // the component with it.
    QPointer<Tnotify> watched(notify);
    notify->AddIcon();
    form.reset();
    EXPECT_TRUE(watched.isNull());
}

class TnotifyOwnerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // showMessage is a global hook; saving it here and putting it back in TearDown keeps the
        // capture out of other tests.
        saved = notices().showMessage;
        notices().showMessage = [this](const QString& text) { shown.push_back(text); };
    }
    void TearDown() override { notices().showMessage = saved; }

    std::function<void(const QString&)> saved;
    QStringList shown;
};

TEST_F(TnotifyOwnerTest, OwnerThatIsNoWindowGetsTheNotice)
{
    const QStringList notice{QStringLiteral("Creation error, place this on TFORM")};
    QWidget window;
    window.show();
    auto* child = new QWidget(&window); // owned by the window
    child->show();
    QObject plain;

    struct Case {
        const char* name;
        QObject* owner;
        QStringList expected;
    };
    // Only a top-level window as owner avoids the notice; a child widget, a plain QObject and null
    // each raise it once, at construction.
    const Case cases[] = {
        {"window", &window, {}},
        {"widget inside a window", child, notice},
        {"plain object", &plain, notice},
        {"no owner", nullptr, notice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shown.clear();
        Log log;
        auto notify = std::make_unique<ProbeNotify>(c.owner, log);
        // Detaching keeps the owner from deleting the probe, so the unique_ptr frees it at the end
        // of the round.
        notify->setParent(nullptr); // the test decides when it goes
        EXPECT_EQ(shown, c.expected);
    }

    // With no window to hide, ToTray and Restore only keep `hidden` and the icon.
    Log log;
    // The owner is a child widget, not a window, so ToTray and Restore only change hidden and the
    // icon while both widgets stay visible.
    ProbeNotify orphan(child, log);
    orphan.setParent(nullptr);
    orphan.Icon = testIcon(Qt::green);
    orphan.ToTray();
    EXPECT_TRUE(orphan.hidden);
    EXPECT_TRUE(orphan.trayIcon()->isVisible());
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(child->isVisible());
    orphan.Restore();
    EXPECT_FALSE(orphan.hidden);
}

} // namespace

namespace {

// The desktop's tray hosts as a test sets them: none at first, one when
// the test says so.
class StandInHosts : public TrayHosts {
public:
    // A QDBusConnection with an empty name backs the base class; the overrides below supply the
    // answers.
    explicit StandInHosts(bool canAppear)
        : TrayHosts(QDBusConnection(QString()))
        , m_canAppear(canAppear)
    { }
    bool statusNotifierHost() const override { return statusNotifier; }
    bool xembedTray() const override { return false; }
    bool hostCanAppear() const override { return m_canAppear; }
    // watch only records that it was called; appear clears that flag, sets the host's kind and
    // presence, and emits hostAppeared so the component reacts as to a real host.
    void watch() override { watching = true; }
    void appear(bool asStatusNotifier)
    {
        statusNotifier = asStatusNotifier;
        present = true;
        watching = false;
        emit hostAppeared();
    }

    bool statusNotifier = false;
    bool present = false;
    bool watching = false;

private:
    bool m_canAppear;
};

// A tray is there once a host appeared and the icon is made.
class LateNotify : public Tnotify {
public:
    // std::move only casts, so hosts.get() reads the pointer before the move happens in Tnotify's
    // constructor, whatever the argument order.
    LateNotify(QObject* owner, std::unique_ptr<StandInHosts> hosts)
        : LateNotify(owner, hosts.get(), std::move(hosts))
    { }

protected:
    // A tray counts only when the icon exists and a host has appeared.
    bool trayAvailable() const override { return trayIcon() != nullptr && m_hosts->present; }
    void openMenu(QMenu*, const QPoint&) override { }

private:
    LateNotify(QObject* owner, const StandInHosts* seen, std::unique_ptr<StandInHosts>&& hosts)
        : Tnotify(owner, std::move(hosts))
        , m_hosts(seen)
    { }

    // Points into the hosts that Tnotify owns, so it stays valid as long as the component.
    const StandInHosts* m_hosts;
};

class TnotifyLateHostTest : public testing::Test {
protected:
    // A shown main window whose icon waits for a host (or, where no
    // host can come over the bus, is made at once).
    void start(bool hostCanAppear = true)
    {
        form = std::make_unique<QWidget>();
        form->setGeometry(40, 50, 320, 200);
        form->show();
        auto standIn = std::make_unique<StandInHosts>(hostCanAppear);
        hosts = standIn.get();
        notify = new LateNotify(form.get(), std::move(standIn)); // owned by the form
        notify->Hint = QStringLiteral("Kestro");
        notify->Icon = testIcon(Qt::red);
        notify->RestoreOnDBL = true;
    }

    std::unique_ptr<QWidget> form;
    StandInHosts* hosts = nullptr;
    LateNotify* notify = nullptr;
};

TEST_F(TnotifyLateHostTest, TheFirstHostGetsTheIconAndTheProgramPutAway)
{
    struct Case {
        const char* name;
        std::function<void(Tnotify&)> before; // what the program did while there was no host
        bool iconShown;
        bool windowShown;
    };
    // Each row is what the program did before any host: put away with an icon, shown with an icon,
    // nothing, or an icon added and removed; only the last AddIcon left in force makes the icon
    // visible on arrival.
    const Case cases[] = {
        {"tray-only start", [](Tnotify& n) { n.AddIcon(), n.ToTray(); }, true, false},
        {"window shown", [](Tnotify& n) { n.AddIcon(); }, true, true},
        {"before the first activation", [](Tnotify&) {}, false, true},
        {"icon taken away again", [](Tnotify& n) { n.AddIcon(), n.DeleteIcon(); }, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        ASSERT_TRUE(hosts->watching);
        c.before(*notify);
        // Until a host appears no tray icon object exists, whatever AddIcon or ToTray did.
        ASSERT_EQ(notify->trayIcon(), nullptr) << "no icon before a host: Qt would settle on no tray";
        // Meanwhile a program put away stays reachable.
        EXPECT_TRUE(form->isVisible());
        // Without a tray a put-away program is minimised, so minimised must equal hidden.
        EXPECT_EQ(form->isMinimized(), notify->hidden);

        // A StatusNotifier host arrives, so the Trigger below restores in every row.
        hosts->appear(true);

        ASSERT_NE(notify->trayIcon(), nullptr);
        EXPECT_EQ(notify->trayIcon()->isVisible(), c.iconShown);
        EXPECT_EQ(form->isVisible(), c.windowShown);
        if (c.iconShown) {
            EXPECT_EQ(notify->trayIcon()->toolTip(), QStringLiteral("Kestro"));
            EXPECT_EQ(notify->trayIcon()->icon().pixmap(16).toImage(), notify->Icon.pixmap(16).toImage());
        }
        // The host's single click brings a put-away program back, normal.
        emit notify->trayIcon()->activated(QSystemTrayIcon::Trigger);
        EXPECT_TRUE(form->isVisible());
        EXPECT_FALSE(form->isMinimized());
        EXPECT_FALSE(notify->hidden);
    }
}

TEST_F(TnotifyLateHostTest, AnXEmbedTrayThatAppearsKeepsTheClickAsAClick)
{
    start();
    Log log;
    notify->OnIconClick = recorder(log, "Click");
    notify->AddIcon();
    notify->ToTray();

    // An XEmbed tray arrives, so Trigger stays a click and only DoubleClick restores.
    hosts->appear(false);

    emit notify->trayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_EQ(log, Log{"Click"});
    EXPECT_TRUE(notify->hidden) << "a single click on an XEmbed tray does not restore";
    emit notify->trayIcon()->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_FALSE(notify->hidden);
}

TEST_F(TnotifyLateHostTest, AnIconMadeAtOnceGoesToATrayThatAppearsLater)
{
    // The icon exists from the start, but trayAvailable stays false until a host appears, so
    // ToTray minimises and starts watching.
    start(false); // no bus: the icon is made for an XEmbed tray to come
    ASSERT_NE(notify->trayIcon(), nullptr);
    notify->AddIcon();
    notify->ToTray();
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->isMinimized());
    EXPECT_TRUE(hosts->watching) << "a program put away without a tray waits for one";

    // On the tray's arrival the minimised, put-away form is hidden into it and the icon shown.
    hosts->appear(false);

    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(notify->hidden);
    EXPECT_TRUE(notify->trayIcon()->isVisible());
}

} // namespace
