// The images the window carries with it: the default icons of device files
// and the pictures of the tool buttons, drawn here.
#ifndef TOBRIK_STOREDIMAGES_H
#define TOBRIK_STOREDIMAGES_H

#include <QImage>
#include <QList>

// Six 32 x 32 icons on white: 0 an application window, 1 an open folder
// with papers, 2 a page with a loudspeaker, 3 a page with a music staff and
// notes, 4 a page with pens and brushes in a cup, 5 a blank page.
QList<QImage> drawDefaultFileIcons();

// Four 16 x 16 pictures on a transparent ground: 0 a downward arrow, 1 an
// upward arrow, 2 a red X, 3 a page with two green circular arrows.
QList<QImage> drawToolButtonImages();

#endif
