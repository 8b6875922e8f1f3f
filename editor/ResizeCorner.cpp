#include "editor/ResizeCorner.h"

#include "editor/BrowserPlatform.h"

class ResizeCorner::Grip : public juce::ResizableCornerComponent
{
public:
    Grip (juce::Component& resized, juce::ComponentBoundsConstrainer* limits, std::function<void()> afterDragEnds)
        : juce::ResizableCornerComponent (&resized, limits), afterDrag (std::move (afterDragEnds))
    {
        setOpaque (true);
    }

    void paint (juce::Graphics& g) override
    {
        g.fillAll (juce::Colour (pageBackgroundColour));
        // The page's secondary text colour, and its text colour while the pointer is on the corner.
        g.setColour (juce::Colour (isMouseOverOrDragging() ? 0xffe4e2dcu : 0xff8d918fu));
        const auto w = (float) getWidth(), h = (float) getHeight();
        for (const float inset : { 0.25f, 0.5f, 0.75f })
            g.drawLine (w * inset, h - 2.0f, w - 2.0f, h * inset, 1.5f);
    }

    void mouseUp (const juce::MouseEvent& e) override
    {
        juce::ResizableCornerComponent::mouseUp (e);
        afterDrag();
    }

private:
    std::function<void()> afterDrag;
};

ResizeCorner::ResizeCorner (juce::Component& editorToResize, juce::ComponentBoundsConstrainer* constrainer, std::function<void()> afterDrag)
    : juce::ComponentMovementWatcher (&editorToResize),
      editor (editorToResize),
      gripWindow (std::make_unique<Grip> (editorToResize, constrainer, [this, afterDrag = std::move (afterDrag)] {
          place();
          if (afterDrag)
              afterDrag();
      }))
{
}

// Here, where Grip is complete.
ResizeCorner::~ResizeCorner() = default;

void ResizeCorner::componentMovedOrResized (bool, bool)
{
    place();
}

// The browser puts its native view into the editor's window when that window changes, after this
// watcher has heard of it, and a window made later lies over one made earlier: so the corner's window
// is made again once all of that is done.
void ResizeCorner::componentPeerChanged()
{
    gripWindow->removeFromDesktop();
    triggerAsyncUpdate();
}

void ResizeCorner::componentVisibilityChanged()
{
    if (! editor.isShowing())
        gripWindow->removeFromDesktop();
    triggerAsyncUpdate();
}

void ResizeCorner::handleAsyncUpdate()
{
    gripWindow->removeFromDesktop();
    auto* peer = editor.getPeer();
    if (peer == nullptr || ! editor.isShowing())
        return;

    // Keys stay with the page: the corner only takes the pointer.
    gripWindow->addToDesktop (juce::ComponentPeer::windowIgnoresKeyPresses, peer->getNativeHandle());
    place();
    gripWindow->setVisible (true);
}

void ResizeCorner::place()
{
    // Not while it is dragged: the pointer's positions come relative to the corner's window, and
    // those of a window that moves meanwhile would be read against the wrong place.
    auto* peer = editor.getPeer();
    if (peer == nullptr || ! gripWindow->isOnDesktop() || gripWindow->isMouseButtonDown())
        return;

    // A window inside another is placed in that window's own coordinates.
    const auto corner = editor.getLocalBounds().removeFromBottom (size).removeFromRight (size);
    gripWindow->setBounds (peer->getComponent().getLocalArea (&editor, corner));
}
