/*
 * Watches the objects it is installed on for drags that carry exactly one local path, and hands a
 * dropped path to one of two callbacks, chosen by whether it is a folder. Drag and drop events
 * pass the same check, so what was refused while hovering is refused on release too. Anything else
 * takes the default route.
 */
#include "app/drop_target.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

namespace korvel {
namespace {

// The one local path a drag carries, in the platform's own separators, or
// empty text.
QString dropped_path(const QMimeData* data)
{
    // Two files dragged together are refused as a whole, not cut down to the first.
    if (!data || !data->hasUrls() || data->urls().size() != 1)
        return {};
    const QUrl url = data->urls().front();
    return url.isLocalFile() ? QDir::toNativeSeparators(url.toLocalFile()) : QString();
}

}  // namespace

DropTarget::DropTarget(QObject* parent, std::function<void(const QString&)> on_file,
                       std::function<void(const QString&)> on_folder)
    : QObject(parent), on_file_(std::move(on_file)), on_folder_(std::move(on_folder))
{
}

bool DropTarget::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both cases.
        auto* drag = static_cast<QDragMoveEvent*>(event);
        if (dropped_path(drag->mimeData()).isEmpty())
            break;
        drag->acceptProposedAction();
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        const QString path = dropped_path(drop->mimeData());
        if (path.isEmpty())
            break;
        // A path that does not exist is no folder either, so it goes to on_file_.
        if (QFileInfo(path).isDir())
            on_folder_(path);
        else
            on_file_(path);
        drop->acceptProposedAction();
        // Returning true keeps the event from the watched widget; a line edit would otherwise
        // handle the drop itself as text.
        return true;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace korvel
