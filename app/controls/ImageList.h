// A list of same-sized images that list views and tool bars draw from by
// index.
#ifndef TOBRIK_IMAGELIST_H
#define TOBRIK_IMAGELIST_H

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QList>
#include <QObject>
#include <QSize>

class ImageList : public QObject {
    Q_OBJECT
public:
    // An unmasked list keeps each image flattened onto its background colour;
    // a masked one keeps the transparent parts of each image transparent.
    ImageList(QSize size, bool masked, QColor background, QObject* parent);

    QSize size() const { return size_; }
    bool masked() const { return masked_; }
    QColor background() const { return background_; }

    // An image as a list keeps it, with the icon that draws it.
    struct Entry {
        QImage image;
        QIcon icon;
    };

    // Adds a copy of image (scaled to the list's size if it differs) and
    // returns its index.
    int add(const QImage& image);
    // Adds an entry that this list or another of its size and kind gave
    // once more, and returns its index: the image and its icon are shared
    // with it, not drawn anew.
    int add(const Entry& entry);
    void clear();
    int count() const { return entries_.size(); }
    const QImage& image(int index) const { return entries_.at(index).image; }
    const Entry& entry(int index) const { return entries_.at(index); }
    // The image as an icon; a null icon for an index out of range. The icon
    // draws the image as the list keeps it and keeps nothing it drew, so a
    // list emptied leaves nothing of its images behind.
    QIcon icon(int index) const;

private:
    QSize size_;
    bool masked_;
    QColor background_;
    QList<Entry> entries_;
};

#endif
