#pragma once

#include <QObject>

#include <functional>

class QEvent;

namespace korvel {

// Takes a local file or folder dropped onto the window (or onto one of its
// fields) and hands its path on; every other drag goes its usual way.
class DropTarget : public QObject {
public:
    DropTarget(QObject* parent, std::function<void(const QString& file)> on_file,
               std::function<void(const QString& folder)> on_folder);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void(const QString&)> on_file_;
    std::function<void(const QString&)> on_folder_;
};

}  // namespace korvel
