#pragma once

#include <QTranslator>

// The toolkit's own texts that the window can show (the message boxes'
// button, the text fields' and scroll bars' context menus), in Simplified
// Chinese like the rest of the form. Qt's translations are not shipped with
// the program, so the few texts it can show are given here.
class ToolkitTexts : public QTranslator {
public:
    using QTranslator::QTranslator;

    QString translate(const char* context, const char* source_text, const char* disambiguation = nullptr,
                      int n = -1) const override;
    bool isEmpty() const override { return false; }
};
