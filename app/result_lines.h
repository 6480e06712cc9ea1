#pragma once

#include <QAbstractListModel>
#include <QString>

#include <cstdint>

// The lines of the result list: the path of every tile of a run, in order.
// Every path is the output folder as typed joined with a name made from the
// tile's number, so the lines are worked out from the run's settings and a
// count whenever the view asks, never stored: a run of millions of tiles
// costs the model nothing per line.
class ResultLines : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    // Empties the list; the lines shown from now on are those of tiles
    // named with `prefix`, `suffix` and `file_format` in `folder`.
    void start_run(const QString& folder, const QString& prefix, const QString& suffix, const QString& file_format);
    // Shows the first `count` lines of the run: the lines past those shown
    // are added at the end, or the last ones are taken away.
    void show_lines(std::uint64_t count);
    std::uint64_t shown() const { return shown_; }
    QString line(std::uint64_t row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    QString folder_;
    QString prefix_;
    QString suffix_;
    QString file_format_;
    std::uint64_t shown_ = 0;
};
