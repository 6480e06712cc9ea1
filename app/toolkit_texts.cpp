/*
 * Gives Qt Simplified Chinese wording for the toolkit texts in a fixed table and reports no
 * translation for anything else. A lookup scans the table in order and needs both the context and
 * the English text to match exactly, & marks included.
 */
#include "app/toolkit_texts.h"

#include <cstring>

namespace {

struct Text {
    const char* context;
    const char* english;
    const char* chinese;
};

// The words Windows itself uses in Simplified Chinese for the same buttons
// and menu entries; the & marks keep their access keys.
constexpr Text texts[] = {
    {"QPlatformTheme", "OK", "确定"},
    {"QPlatformTheme", "Cancel", "取消"},
    {"QLineEdit", "&Undo", "撤销(&U)"},
    {"QLineEdit", "&Redo", "重做(&R)"},
    {"QLineEdit", "Cu&t", "剪切(&T)"},
    {"QLineEdit", "&Copy", "复制(&C)"},
    {"QLineEdit", "&Paste", "粘贴(&P)"},
    {"QLineEdit", "Delete", "删除"},
    {"QLineEdit", "Select All", "全选"},
    {"QScrollBar", "Scroll here", "滚动到此处"},
    {"QScrollBar", "Left edge", "左边缘"},
    {"QScrollBar", "Top", "顶部"},
    {"QScrollBar", "Right edge", "右边缘"},
    {"QScrollBar", "Bottom", "底部"},
    {"QScrollBar", "Page left", "向左翻页"},
    {"QScrollBar", "Page up", "向上翻页"},
    {"QScrollBar", "Page right", "向右翻页"},
    {"QScrollBar", "Page down", "向下翻页"},
    {"QScrollBar", "Scroll left", "向左滚动"},
    {"QScrollBar", "Scroll up", "向上滚动"},
    {"QScrollBar", "Scroll right", "向右滚动"},
    {"QScrollBar", "Scroll down", "向下滚动"},
};

}  // namespace

QString ToolkitTexts::translate(const char* context, const char* source_text, const char*, int) const
{
    // strcmp must not be given a null pointer, so such a request ends before the scan.
    if (!context || !source_text)
        return {};
    for (const Text& text : texts)
        if (std::strcmp(text.context, context) == 0 && std::strcmp(text.english, source_text) == 0)
            return QString::fromUtf8(text.chinese);
    // A null string tells Qt that this translator has no entry, so it goes on to other installed
    // translators and finally the English source.
    return {};
}
