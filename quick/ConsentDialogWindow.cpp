/*
 * Gives screen readers their view of the consent dialog window and of its heading and body texts.
 * The first window constructed installs dialogInterface() as an accessibility factory, which Qt
 * then calls with a class name and an object and which answers null for whatever it does not
 * handle. The dialog's interface keeps no child list: each query walks the item tree again, so it
 * follows items that appear, hide or go. The text interface likewise stores only its role and
 * reads or drives the text item through properties and methods looked up by name.
 */
#include "ConsentDialogWindow.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QGuiApplication>
#include <QQuickItem>

#include <vector>

namespace consentry::quickdialog {

namespace {

// The dialog as a screen reader meets it. Its children are the items of
// the window that screen readers know, which take the window's interface
// (this one) as their parent.
class DialogAccessible : public QAccessibleObject {
public:
    explicit DialogAccessible(ConsentDialogWindow* window) : QAccessibleObject(window) {}

    QWindow* window() const override { return dialog(); }
    // A top-level window has the application as its accessible parent, which completes the path
    // from any item up to the root.
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(qApp); }
    int childCount() const override { return static_cast<int>(children().size()); }
    QAccessibleInterface* child(int index) const override
    {
        // Collected once, so that the bounds check and the lookup use the same list. An index
        // stays meaningful only while the item tree does not change.
        const std::vector<QQuickItem*> items = children();
        return index >= 0 && index < static_cast<int>(items.size())
                   ? QAccessible::queryAccessibleInterface(items[static_cast<std::size_t>(index)])
                   : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        const std::vector<QQuickItem*> items = children();
        for (std::size_t index = 0; child && index < items.size(); ++index) {
            // Compares the objects behind the interfaces, so the match does not depend on which
            // interface pointer the caller holds. A null child, or an item that is not a direct
            // child, gives -1.
            if (items[index] == child->object()) {
                return static_cast<int>(index);
            }
        }
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        // The point is in screen coordinates, as rect() is. Where children overlap, the first in
        // collection order wins, and the result is a direct child even if a deeper item lies under
        // the point.
        for (QQuickItem* item : children()) {
            QAccessibleInterface* found = QAccessible::queryAccessibleInterface(item);
            if (found && found->rect().contains(x, y)) {
                return found;
            }
        }
        return nullptr;
    }
    QAccessibleInterface* focusChild() const override
    {
        // The focused item may lie deeper than the direct children; its own interface is returned
        // all the same.
        QQuickItem* focused = dialog() ? dialog()->activeFocusItem() : nullptr;
        return focused ? QAccessible::queryAccessibleInterface(focused) : nullptr;
    }
    QString text(QAccessible::Text which) const override
    {
        // The title is given as the name only. Every other kind of text stays empty, so it is not
        // read out a second time.
        return which == QAccessible::Name && dialog() ? dialog()->title() : QString();
    }
    QAccessible::Role role() const override { return QAccessible::Dialog; }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        if (ConsentDialogWindow* window = dialog()) {
            state.active = window->isActive();
            state.invisible = !window->isVisible();
            state.modal = window->modality() != Qt::NonModal;
        }
        return state;
    }
    QRect rect() const override { return dialog() ? dialog()->geometry() : QRect(); }

private:
    // Null once the window has been destroyed, because the base class tracks the object; an
    // interface can outlive it, hence the checks in the callers.
    ConsentDialogWindow* dialog() const { return static_cast<ConsentDialogWindow*>(object()); }
    // The visible items below the content item that screen readers know
    // (those with an interface), each with the items below it its own.
    std::vector<QQuickItem*> children() const
    {
        std::vector<QQuickItem*> found;
        if (dialog()) {
            collect(dialog()->contentItem(), found);
        }
        return found;
    }
    // Walks depth first in childItems() order, which fixes the child indexes. An item without an
    // interface is looked through: a plain layout item holding two texts adds both texts, not
    // itself.
    static void collect(QQuickItem* parent, std::vector<QQuickItem*>& found)
    {
        for (QQuickItem* item : parent->childItems()) {
            // Leaves out everything below a hidden item too, as its descendants are not visible
            // either.
            if (!item->isVisible()) {
                continue;
            }
            // The walk stops at an item with an interface, since what lies below belongs to that
            // item; going on would list those items under two parents.
            if (QAccessible::queryAccessibleInterface(item) != nullptr) {
                found.push_back(item);
            } else {
                collect(item, found);
            }
        }
    }
};

// The question's two texts, read as the Widgets dialog's are: a heading
// and a paragraph, each with its text through the Text interface (by
// character, word and line), which Qt Quick gives only to plain labels.
class TextAccessible : public QAccessibleObject, public QAccessibleTextInterface {
public:
    TextAccessible(QQuickItem* item, QAccessible::Role role) : QAccessibleObject(item), textRole(role) {}

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // The cast matters: with two base classes the text interface sits at another address than
        // the object, and the caller gets only an untyped pointer.
        return type == QAccessible::TextInterface ? static_cast<QAccessibleTextInterface*>(this) : nullptr;
    }
    QWindow* window() const override { return item()->window(); }
    QAccessibleInterface* parent() const override
    {
        // Mirrors collect() in the other direction: the nearest ancestor with an interface is the
        // parent. The content item is not listed as a child of the dialog, so reaching it means
        // that the dialog itself is the parent.
        for (QQuickItem* above = item()->parentItem(); above != nullptr; above = above->parentItem()) {
            if (above == item()->window()->contentItem()) {
                break;
            }
            if (QAccessibleInterface* found = QAccessible::queryAccessibleInterface(above)) {
                return found;
            }
        }
        return QAccessible::queryAccessibleInterface(item()->window());
    }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text which) const override { return which == QAccessible::Name ? whole() : QString(); }
    QAccessible::Role role() const override { return textRole; }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        state.readOnly = true;
        state.multiLine = true;
        state.selectableText = true;
        // Only the paragraph is announced as focusable; the heading is read but is no stop for the
        // keyboard.
        state.focusable = textRole == QAccessible::Paragraph;
        state.focused = item()->hasActiveFocus();
        state.invisible = !item()->isVisible();
        return state;
    }
    QRect rect() const override
    {
        const QPointF topLeft = item()->mapToGlobal(QPointF(0, 0));
        // Rounds outwards to whole pixels so that no edge is cut off: left 10.4 with width 20.2
        // ends at 30.6 and becomes 10 to 31, a width of 21.
        return QRectF(topLeft, QSizeF(item()->width(), item()->height())).toAlignedRect();
    }

    // The item has at most one selection, so only index 0 can give a range. Equal start and end
    // mean that nothing is selected, and both results are then 0.
    void selection(int index, int* start, int* end) const override
    {
        const int from = item()->property("selectionStart").toInt();
        const int to = item()->property("selectionEnd").toInt();
        *start = index == 0 && from != to ? from : 0;
        *end = index == 0 && from != to ? to : 0;
    }
    int selectionCount() const override
    {
        return item()->property("selectionStart").toInt() != item()->property("selectionEnd").toInt() ? 1 : 0;
    }
    // Replaces any selection already there, as the item cannot hold a second one.
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int) override { QMetaObject::invokeMethod(item(), "deselect"); }
    void setSelection(int, int start, int end) override
    {
        // Called by name because the text item's C++ class is not public in Qt. The argument types
        // must match the method's signature, or the call fails at run time instead of at compile
        // time.
        QMetaObject::invokeMethod(item(), "select", Q_ARG(int, start), Q_ARG(int, end));
    }
    int cursorPosition() const override { return item()->property("cursorPosition").toInt(); }
    void setCursorPosition(int position) override { item()->setProperty("cursorPosition", position); }
    QString text(int start, int end) const override
    {
        const QString all = whole();
        // The end is exclusive: 2 to 5 gives the three characters at 2, 3 and 4. A negative end
        // means up to the end of the text.
        return end < 0 ? all.mid(start) : all.mid(start, end - start);
    }
    int characterCount() const override { return static_cast<int>(whole().size()); }
    QRect characterRect(int offset) const override
    {
        QRectF local;
        QMetaObject::invokeMethod(item(), "positionToRectangle", Q_RETURN_ARG(QRectF, local), Q_ARG(int, offset));
        // The rectangle comes back in item coordinates, while accessibility clients expect screen
        // coordinates.
        return QRectF(item()->mapToGlobal(local.topLeft()), local.size()).toAlignedRect();
    }
    int offsetAtPoint(const QPoint& point) const override
    {
        const QPointF local = item()->mapFromGlobal(QPointF(point));
        // Stays -1, meaning no offset, if the call by name fails.
        int offset = -1;
        QMetaObject::invokeMethod(item(), "positionAt", Q_RETURN_ARG(int, offset), Q_ARG(qreal, local.x()),
                                  Q_ARG(qreal, local.y()));
        return offset;
    }
    void scrollToSubstring(int, int) override {}
    // Reports no formatting: the string is empty and the range has zero length at the given
    // offset.
    QString attributes(int offset, int* start, int* end) const override
    {
        *start = offset;
        *end = offset;
        return QString();
    }

private:
    QQuickItem* item() const { return static_cast<QQuickItem*>(object()); }
    QString whole() const { return item()->property("text").toString(); }

    QAccessible::Role textRole;
};

// Qt tries an object's class name first and then those of its base classes, so types derived in
// QML are matched as well. Qt takes ownership of the interface returned.
QAccessibleInterface* dialogInterface(const QString& className, QObject* object)
{
    if (className == QLatin1String("QQuickTextEdit")) {
        auto* item = qobject_cast<QQuickItem*>(object);
        // Text items in other windows of the application are left to Qt's own interfaces, even if
        // they carry the same object names.
        if (item != nullptr && qobject_cast<ConsentDialogWindow*>(item->window()) != nullptr) {
            if (item->objectName() == QLatin1String("heading")) {
                return new TextAccessible(item, QAccessible::Heading);
            }
            if (item->objectName() == QLatin1String("body")) {
                return new TextAccessible(item, QAccessible::Paragraph);
            }
        }
        return nullptr;
    }
    // Taken from the meta-object because the name includes the namespaces.
    if (className == QLatin1String(ConsentDialogWindow::staticMetaObject.className())) {
        return new DialogAccessible(static_cast<ConsentDialogWindow*>(object));
    }
    return nullptr;
}

}  // namespace

ConsentDialogWindow::ConsentDialogWindow(QWindow* parent) : QQuickWindow(parent)
{
    // The static initializer runs once per process, however many windows are made; the comma
    // expression only turns the void call into a value to store.
    static const bool installed = (QAccessible::installFactory(dialogInterface), true);
    (void)installed;
}

}  // namespace consentry::quickdialog
