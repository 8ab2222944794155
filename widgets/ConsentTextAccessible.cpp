/*
 * Gives labels marked through markConsentText() an accessible interface that exposes their text
 * and mouse selection as read-only content. The first call installs a factory with Qt, and each
 * call stores the part on the label as a dynamic property. When Qt later asks for the label's
 * interface, the factory reads that property to decide whether to answer and with which role. The
 * interface keeps no copy of the text, so answers follow the label's current content.
 */
#include "ConsentTextAccessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QScrollArea>
#include <QVariant>

namespace consentry::widgets {

namespace {

const char* const partProperty = "consentryTextPart";

class ConsentTextAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    ConsentTextAccessible(QLabel* label, QAccessible::Role role) : QAccessibleWidget(label, role) {}

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface) {
            // The cast is needed because the Text interface is the second base: its address
            // differs from `this`, and a void* carries no type to correct it later.
            return static_cast<QAccessibleTextInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text kind) const override
    {
        return kind == QAccessible::Name ? label()->text() : QAccessibleWidget::text(kind);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        state.selectableText = true;
        state.multiLine = true;
        return state;
    }

    // The selection the mouse made, if any; one at most.
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = 0;
        // Offsets stay 0, 0 without a selection, where selectionStart() would give -1. With
        // "world" selected from 6, the range is 6 to 11, end exclusive.
        if (selectionIndex == 0 && label()->hasSelectedText()) {
            *startOffset = label()->selectionStart();
            *endOffset = *startOffset + static_cast<int>(label()->selectedText().size());
        }
    }
    int selectionCount() const override { return label()->hasSelectedText() ? 1 : 0; }
    void addSelection(int startOffset, int endOffset) override { setSelection(0, startOffset, endOffset); }
    void removeSelection(int) override { label()->setSelection(0, 0); }
    void setSelection(int, int startOffset, int endOffset) override
    {
        // QLabel takes a start and a length, not an end: offsets 5 and 9 become start 5, length 4.
        label()->setSelection(startOffset, endOffset - startOffset);
    }

    // Text to read, not to edit: no caret, reading starts at its beginning.
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}

    QString text(int startOffset, int endOffset) const override
    {
        return label()->text().mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return static_cast<int>(label()->text().size()); }

    QRect characterRect(int) const override { return QRect(); }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override
    {
        // The offsets are ignored and the whole label is brought into view. The nearest scroll
        // area is several parents up, past its content widget and viewport; without one, nothing
        // happens.
        for (QWidget* above = label()->parentWidget(); above != nullptr; above = above->parentWidget()) {
            if (auto* area = qobject_cast<QScrollArea*>(above)) {
                area->ensureWidgetVisible(label());
                return;
            }
        }
    }
    QString attributes(int, int* startOffset, int* endOffset) const override
    {
        *startOffset = 0;
        *endOffset = characterCount();
        return QString();
    }

private:
    QLabel* label() const { return static_cast<QLabel*>(widget()); }
};

QAccessibleInterface* consentTextFactory(const QString&, QObject* object)
{
    auto* label = qobject_cast<QLabel*>(object);
    // Test that the property exists, not its value: Heading is 0, and toInt() on a missing
    // property is also 0, so an unmarked label would pass for a heading.
    if (label == nullptr || !label->property(partProperty).isValid()) {
        return nullptr;
    }
    const bool heading = label->property(partProperty).toInt() == static_cast<int>(ConsentTextPart::Heading);
    return new ConsentTextAccessible(label, heading ? QAccessible::Heading : QAccessible::Paragraph);
}

}  // namespace

void markConsentText(QLabel* label, ConsentTextPart part)
{
    static const bool installed = [] {
        QAccessible::installFactory(consentTextFactory);
        return true;
    }();
    (void)installed;
    label->setProperty(partProperty, static_cast<int>(part));
}

}  // namespace consentry::widgets
