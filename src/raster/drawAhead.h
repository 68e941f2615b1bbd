// Drawing on a thread of its own while the plotting pass goes on.
#pragma once

// Where cores are to spare, the plotting pass hands its lines and dots to a
// drawing thread, which runs them in the order given; the pass itself only
// works out where they go. Nothing else writes the Canvas meanwhile, and
// nothing reads it, so the picture is the one drawing in place makes.

// Starts the drawing thread. False (and drawing stays in place) when no
// thread can be started.
bool startDrawing();

// plotLine and plotDot, queued while the drawing thread runs, else at once.
void drawLine(double x0, double y0, double x1, double y1, double gray);
void drawDot(double x, double y, double gray);

// Waits until everything queued is drawn: before anything else may touch the
// Canvas (a header line that makes one calls it).
void drainDrawing();

// Draws what is queued and stops the thread; drawing is in place again.
void finishDrawing();
