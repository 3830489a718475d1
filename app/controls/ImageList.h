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

    // Adds a copy of image (scaled to the list's size if it differs) and
    // returns its index.
    int add(const QImage& image);
    // Adds an image as this list keeps it (one that image() gave) once more,
    // without drawing it anew, and returns its index.
    int addStored(const QImage& stored);
    void clear();
    int count() const { return images_.size(); }
    const QImage& image(int index) const { return images_.at(index); }
    // The image as an icon; a null icon for an index out of range. The icon
    // draws the image as the list keeps it and keeps nothing it drew, so a
    // list emptied leaves nothing of its images behind.
    QIcon icon(int index) const;

private:
    QSize size_;
    bool masked_;
    QColor background_;
    QList<QImage> images_;
    QList<QIcon> icons_;
};

#endif
