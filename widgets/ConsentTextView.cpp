/*
 * Shows consent text in a read-only text widget that grows to its full height instead of
 * scrolling, and describes it to assistive tools as one block of text. The constructor installs
 * the accessibility factory once and marks the object with a property that the factory looks for.
 * The layout gets its height from heightForWidth(), which the size hints also use, and a change of
 * width makes the layout ask again. Selection is shared with the mouse through the view's text
 * cursor.
 */
#include "ConsentTextView.h"

#include <cmath>
#include <memory>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QWheelEvent>

namespace consentry::widgets {

namespace {

class ConsentTextAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit ConsentTextAccessible(ConsentTextView* view)
        : QAccessibleWidget(view,
                            view->part() == ConsentTextPart::Heading ? QAccessible::Heading : QAccessible::Paragraph)
    {}

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface) {
            return static_cast<QAccessibleTextInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(type);
    }

    // The text, said once: by this object, not by a viewport or scroll bars
    // inside it.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    QString text(QAccessible::Text kind) const override
    {
        return kind == QAccessible::Name ? whole() : QAccessibleWidget::text(kind);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        state.selectableText = true;
        state.multiLine = true;
        state.editable = false;
        return state;
    }

    // The selection the mouse made, if any; one at most.
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = 0;
        const QTextCursor cursor = view()->textCursor();
        if (selectionIndex == 0 && cursor.hasSelection()) {
            *startOffset = cursor.selectionStart();
            *endOffset = cursor.selectionEnd();
        }
    }
    int selectionCount() const override { return view()->textCursor().hasSelection() ? 1 : 0; }
    void addSelection(int startOffset, int endOffset) override { setSelection(0, startOffset, endOffset); }
    void removeSelection(int) override
    {
        // textCursor() returns a copy, so the cleared cursor must be handed back for the view to
        // change.
        QTextCursor cursor = view()->textCursor();
        cursor.clearSelection();
        view()->setTextCursor(cursor);
    }
    void setSelection(int, int startOffset, int endOffset) override
    {
        QTextCursor cursor(view()->document());
        // The first call puts anchor and position together, the second moves only the position.
        // Clamping keeps both inside the document, since QTextCursor refuses positions out of
        // range: with 50 characters, 10 to 80 selects 10 to 50.
        cursor.setPosition(std::clamp(startOffset, 0, characterCount()));
        cursor.setPosition(std::clamp(endOffset, 0, characterCount()), QTextCursor::KeepAnchor);
        view()->setTextCursor(cursor);
    }

    // Text to read, not to edit: no caret, reading starts at its beginning.
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}

    QString text(int startOffset, int endOffset) const override
    {
        return whole().mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return static_cast<int>(whole().size()); }

    QRect characterRect(int offset) const override
    {
        QTextCursor cursor(view()->document());
        cursor.setPosition(std::clamp(offset, 0, characterCount()));
        QRect rect = view()->cursorRect(cursor);
        const QString character = whole().mid(offset, 1);
        // At the end of the text there is no character to measure, so the width falls back to 1
        // and the rectangle is never empty across.
        rect.setWidth(std::max(1, view()->fontMetrics().horizontalAdvance(character)));
        return QRect(view()->viewport()->mapToGlobal(rect.topLeft()), rect.size());
    }
    int offsetAtPoint(const QPoint& point) const override
    {
        // Screen readers use screen coordinates and the text layout uses viewport ones. Points
        // outside are turned down first, because cursorForPosition() would answer with the nearest
        // character.
        const QPoint inside = view()->viewport()->mapFromGlobal(point);
        if (!view()->viewport()->rect().contains(inside)) {
            return -1;
        }
        return view()->cursorForPosition(inside).position();
    }
    void scrollToSubstring(int, int) override
    {
        for (QWidget* above = view()->parentWidget(); above != nullptr; above = above->parentWidget()) {
            if (auto* area = qobject_cast<QScrollArea*>(above)) {
                area->ensureWidgetVisible(view());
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
    ConsentTextView* view() const { return static_cast<ConsentTextView*>(widget()); }
    // Line and paragraph separators each become one newline here, so offsets into this string
    // match QTextCursor positions in the document.
    QString whole() const { return view()->toPlainText(); }
};

QAccessibleInterface* consentTextFactory(const QString&, QObject* object)
{
    // Only this class's own objects; its subclasses have none.
    if (object == nullptr || !object->isWidgetType() || object->property("consentryTextView").isNull()) {
        return nullptr;
    }
    // The cast is unchecked and relies on the property being set only by the ConsentTextView
    // constructor. Setting it on another kind of widget would make this undefined behaviour.
    return new ConsentTextAccessible(static_cast<ConsentTextView*>(object));
}

}  // namespace

ConsentTextView::ConsentTextView(ConsentTextPart part, QWidget* parent) : QTextEdit(parent), textPart(part)
{
    static const bool installed = [] {
        QAccessible::installFactory(consentTextFactory);
        return true;
    }();
    (void)installed;
    setProperty("consentryTextView", true);
    // Plain text only: "<b>" and "<a href=...>" are characters, and nothing
    // pasted or dropped changes it.
    setAcceptRichText(false);
    // This resets the text interaction flags, so setTextInteractionFlags() has to come after it.
    setReadOnly(true);
    setUndoRedoEnabled(false);
    // Selectable with the mouse and copied from the context menu; keyboard
    // selection would show a caret in what is not an editor.
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setFocusPolicy(Qt::ClickFocus);
    // A word longer than the line is broken inside, as it could not be reached otherwise with the
    // horizontal scroll bar off.
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    document()->setDocumentMargin(0);
    // Drawn on the dialog's background, as text is, not as an input field.
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    // Layouts call heightForWidth() only if the policy says so. Minimum makes the hinted height a
    // floor, so the text is not squeezed.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int ConsentTextView::heightForWidth(int width) const
{
    const int chrome = 2 * frameWidth();
    // Measured on a copy, because setTextWidth() on the live document would lay out the visible
    // text again while the layout is only trying out widths. Font, wrapping and margin are set to
    // match what is shown, or the height would differ.
    const std::unique_ptr<QTextDocument> laidOut(document()->clone());
    laidOut->setDefaultFont(font());
    laidOut->setDefaultTextOption(document()->defaultTextOption());
    laidOut->setDocumentMargin(document()->documentMargin());
    // Kept at 1 or more, since a negative text width turns wrapping off and would give a height
    // that is far too small.
    laidOut->setTextWidth(std::max(width - chrome, 1));
    // Rounded up so the last line is not cut: 50.4 becomes 51, plus the frame.
    return static_cast<int>(std::ceil(laidOut->size().height())) + chrome;
}

QSize ConsentTextView::sizeHint() const
{
    return QSize(QTextEdit::sizeHint().width(), heightForWidth(width()));
}

QSize ConsentTextView::minimumSizeHint() const
{
    // Width 0 lets the layout narrow the view freely; the height is what the current width needs.
    return QSize(0, heightForWidth(width()));
}

void ConsentTextView::resizeEvent(QResizeEvent* event)
{
    QTextEdit::resizeEvent(event);
    // Both hints depend on the current width, so the layout must be told when it changes. A change
    // of height alone is left out, as it alters neither hint and would only cause another layout
    // pass.
    if (event->size().width() != event->oldSize().width()) {
        updateGeometry();
    }
}

void ConsentTextView::wheelEvent(QWheelEvent* event)
{
    // An ignored event goes on to the parent, so a scroll area around the view scrolls even with
    // the pointer over the text.
    event->ignore();
}

}  // namespace consentry::widgets
