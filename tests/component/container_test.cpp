// The control as containers see it: hosted by Wine's ATL container window,
// drawn on a form being designed, and through the embedding, persistence
// and quick-activation interfaces a container calls before anything else.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "component_test_support.h"
#include "host/result_codes.h"
#include "window_thread.h"

using namespace kvos::comtest;

namespace {

// Window handles carry only 32 significant bits, even in a 64-bit process, so the narrowing keeps
// the handle whole.
LONG hwndValue(HWND window) { return static_cast<LONG>(reinterpret_cast<INT_PTR>(window)); }

// Connects a sink to the control's event interface and returns the cookie that Unadvise would
// need. An object without connection points fails the expectation and gives 0.
DWORD advise(IUnknown* control, IUnknown* sink) {
    auto container = com_ptr<IUnknown>(control).query<IConnectionPointContainer>();
    EXPECT_TRUE(container);
    if (!container) return 0;
    com_ptr<IConnectionPoint> point;
    EXPECT_EQ(container->FindConnectionPoint(DIID___uctrlKVOS, point.put()), S_OK);
    DWORD cookie = 0;
    EXPECT_EQ(point->Advise(sink, &cookie), S_OK);
    return cookie;
}

// init takes its arguments by reference, so both need a variable to point at; `name` keeps
// ownership of the string. A failed ASSERT leaves only this helper, and the calling test goes on.
void initialise(_uctrlKVOS* control, const std::wstring& title, HWND window) {
    auto name = makeBstr(kvos::wintest::utf16(title));
    BSTR raw = name.get();
    LONG hwnd = hwndValue(window);
    ASSERT_EQ(control->init(&raw, &hwnd, nullptr), S_OK);
}

// A client site whose ambient properties answer UserMode, or nothing at all.
class AmbientSite final : public kvos::winutil::ComObject<AmbientSite, IOleClientSite, IDispatch> {
public:
    enum class UserMode { design, run, unanswered };

    explicit AmbientSite(UserMode userMode) : mode(userMode) {}

    STDMETHODIMP SaveObject() override { return E_NOTIMPL; }
    STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker** out) override {
        *out = nullptr;
        // COM wants an out pointer nulled on failure too, so that the caller never releases a
        // stray value.
        return E_NOTIMPL;
    }
    STDMETHODIMP GetContainer(IOleContainer** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP ShowObject() override { return S_OK; }
    STDMETHODIMP OnShowWindow(WINBOOL) override { return S_OK; }
    STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }

    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                        UINT*) override {
        // Counts each call, refused ones included, so a test can tell whether the control came
        // back to its site.
        ++ambientReads;
        if (id != DISPID_AMBIENT_USERMODE || mode == UserMode::unanswered || !(flags & DISPATCH_PROPERTYGET))
            return DISP_E_MEMBERNOTFOUND;
        if (!result) return E_POINTER;
        V_VT(result) = VT_BOOL;
        // VARIANT_TRUE is -1, not 1, so the macros are needed here rather than a C++ bool.
        V_BOOL(result) = mode == UserMode::run ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

    // A test may change this while the control is sited. The control learns of it only when it
    // asks again, which OnAmbientPropertyChange prompts.
    UserMode mode;
    int ambientReads = 0;
};

// A property bag that remembers every name asked for or written.
class RecordingBag final : public kvos::winutil::ComObject<RecordingBag, IPropertyBag> {
public:
    // The name is noted before the refusal, so a Read that gets no value still leaves a trace in
    // `touched`.
    STDMETHODIMP Read(LPCOLESTR name, VARIANT*, IErrorLog*) override {
        touched.push_back(narrow(name));
        return E_INVALIDARG;
    }
    STDMETHODIMP Write(LPCOLESTR name, VARIANT*) override {
        touched.push_back(narrow(name));
        return S_OK;
    }

    std::vector<std::string> touched;
};

// A 24-bit top-down DIB section selected into a memory DC, filled with a
// colour no face uses.
class Canvas {
public:
    static constexpr COLORREF sentinel = RGB(255, 0, 255);

    // Rows of a DIB are padded to a multiple of four bytes: a width of 55 takes 165 bytes of
    // colour and a stride of 168.
    Canvas(int width, int height) : width_(width), height_(height), stride_((width * 3 + 3) & ~3) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        // The negative height makes the bitmap top-down, so row y starts at y * stride_ and needs
        // no flipping.
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 24;
        info.bmiHeader.biCompression = BI_RGB;
        dc_.reset(CreateCompatibleDC(nullptr));
        bitmap_.reset(
            CreateDIBSection(dc_.get(), &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits_), nullptr, 0));
        // The DC's former bitmap is kept because GDI cannot delete a bitmap while it is selected;
        // the destructor puts the old one back.
        old_ = SelectObject(dc_.get(), bitmap_.get());
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                BYTE* pixel = bits_ + y * stride_ + x * 3;
                // A 24-bit DIB stores blue, green, red, the reverse of the arguments of RGB. at()
                // undoes the same order when it reads.
                pixel[0] = GetBValue(sentinel), pixel[1] = GetGValue(sentinel), pixel[2] = GetRValue(sentinel);
            }
    }
    // The bitmap leaves the DC before either goes.
    ~Canvas() { SelectObject(dc_.get(), old_); }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    bool ready() const { return dc_ && bitmap_ && bits_; }
    HDC dc() const { return dc_.get(); }
    // Does no range check: x and y must lie within the width and height. Drawing has to be flushed
    // before the read, which draw() sees to.
    COLORREF at(int x, int y) const {
        const BYTE* pixel = bits_ + y * stride_ + x * 3;
        return RGB(pixel[2], pixel[1], pixel[0]);
    }

    // The pixels of `area` as a bottom-up 24-bit BMP file.
    bool save(const char* path, const RECT& area) const {
        const int width = area.right - area.left, height = area.bottom - area.top;
        // The file has a stride of its own, since `area` may be narrower than the canvas. For 110
        // pixels, 330 bytes round up to 332.
        const int rowBytes = (width * 3 + 3) & ~3;
        BITMAPFILEHEADER file{};
        BITMAPINFOHEADER header{};
        file.bfType = 0x4D42;
        file.bfOffBits = sizeof file + sizeof header;
        // With the 54 bytes of the two headers, an area of 110 by 62 gives 332 * 62 + 54 = 20638
        // bytes.
        file.bfSize = file.bfOffBits + rowBytes * height;
        header.biSize = sizeof header;
        header.biWidth = width;
        // A positive height declares the rows bottom-up, which is why the loop below starts at the
        // last row of the area.
        header.biHeight = height;
        header.biPlanes = 1;
        header.biBitCount = 24;
        header.biCompression = BI_RGB;
        header.biSizeImage = rowBytes * height;
        // The deleter closes the file on each way out and is not run for a null pointer.
        std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(path, "wb"), &std::fclose);
        if (!out) return false;
        std::fwrite(&file, sizeof file, 1, out.get());
        std::fwrite(&header, sizeof header, 1, out.get());
        // Only the colour bytes are copied over this buffer, so the padding at the end of each row
        // stays zero.
        std::vector<BYTE> row(rowBytes, 0);
        for (int y = area.bottom - 1; y >= area.top; --y) {
            std::copy_n(bits_ + y * stride_ + area.left * 3, width * 3, row.begin());
            std::fwrite(row.data(), 1, row.size(), out.get());
        }
        // The error flag of a stream stays set once a write fails, so one check here covers the
        // fwrite calls above.
        return std::ferror(out.get()) == 0;
    }

    int width() const { return width_; }
    int height() const { return height_; }

private:
    int width_, height_, stride_;
    // Members are destroyed in reverse order, so the bitmap goes before the DC. bits_ points into
    // memory the DIB section owns and is not freed separately.
    kvos::winutil::unique_hdc dc_;
    kvos::winutil::unique_hgdiobj bitmap_;
    HGDIOBJ old_ = nullptr;
    BYTE* bits_ = nullptr;
};

// Left and top belong to the area, right and bottom do not: in a range from 5 to 115, x = 114 is
// inside and 115 is not.
bool inside(const RECT& area, int x, int y) { return x >= area.left && x < area.right && y >= area.top && y < area.bottom; }

// Has the control render its content into the canvas through IViewObject2, with no target device
// and no metafile bounds. The result is passed back for the test to judge.
HRESULT draw(IUnknown* control, const Canvas& canvas, const RECT& bounds) {
    auto view = com_ptr<IUnknown>(control).query<IViewObject2>();
    EXPECT_TRUE(view);
    if (!view) return E_NOINTERFACE;
    const RECTL target{bounds.left, bounds.top, bounds.right, bounds.bottom};
    const HRESULT hr = view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, canvas.dc(), &target, nullptr,
                                  nullptr, 0);
    // GDI may batch its drawing. The tests read the pixels straight from memory, so the batch has
    // to be carried out first.
    GdiFlush();
    return hr;
}

// Pixels of the canvas that differ from the sentinel.
int paintedPixels(const Canvas& canvas) {
    int painted = 0;
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x) painted += canvas.at(x, y) != Canvas::sentinel;
    return painted;
}

// A hidden top-level window of the calling thread that answers everything
// as DefWindowProc does, as a host's form does.
kvos::winutil::unique_hwnd createForm(const std::wstring& title) {
    // A class name can be registered once per module, so the static keeps later calls from
    // registering it again and getting 0.
    static const ATOM formClass = [] {
        WNDCLASSW form{};
        form.lpfnWndProc = DefWindowProcW;
        form.hInstance = GetModuleHandleW(nullptr);
        form.lpszClassName = L"KvosContainerForm";
        return RegisterClassW(&form);
    }();
    EXPECT_NE(formClass, 0);
    // Without WS_VISIBLE the window stays hidden. The returned owner must be destroyed on the
    // thread that created the window, because DestroyWindow works only there.
    return kvos::winutil::unique_hwnd(CreateWindowExW(0, L"KvosContainerForm", title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0,
                                                    200, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr));
}

// Wine's ATL, resolved at run time.
struct Atl {
    using AxWinInit = BOOL(WINAPI*)();
    using AxGetControl = HRESULT(WINAPI*)(HWND, IUnknown**);

    // If the library or an export is not found, the matching pointers stay null, and the test
    // checks all three before it uses them.
    Atl() : module(LoadLibraryW(L"atl.dll")) {
        if (!module) return;
        winInit = reinterpret_cast<AxWinInit>(reinterpret_cast<void*>(GetProcAddress(module, "AtlAxWinInit")));
        getControl = reinterpret_cast<AxGetControl>(reinterpret_cast<void*>(GetProcAddress(module, "AtlAxGetControl")));
    }
    // The code behind the AtlAxWin window lives in this module, so an Atl has to outlive the
    // windows made with it.
    ~Atl() {
        if (module) FreeLibrary(module);
    }

    HMODULE module;
    AxWinInit winInit = nullptr;
    AxGetControl getControl = nullptr;
};

// Runs one connection from request to close, with the control in an ATL window on this thread and
// the peer in a process of its own. The events are counted cumulatively: request, data, close.
// Each wait pumps messages, so the control can work meanwhile.
TEST(ControlInAContainer, AtlHostsTheControlAndItsEventsArrive) {
    // Declared first so that it is destroyed last: COM must stay initialised until the interface
    // pointers below are released.
    Apartment apartment;
    Atl atl;
    ASSERT_TRUE(atl.module && atl.winInit && atl.getControl);
    // Registers the AtlAxWin window class, without which the CreateWindowExW call for the host
    // would fail.
    ASSERT_TRUE(atl.winInit());

    const std::wstring title = kvos::wintest::uniqueTitle(L"Container"), peerTitle = kvos::wintest::uniqueTitle(L"Peer");
    const auto form = createForm(title);
    ASSERT_TRUE(form.get());
    // AtlAxWin reads its window text as the ProgID of the control to create, so creating the
    // window also creates and embeds the control.
    HWND host = CreateWindowExW(0, L"AtlAxWin", L"kvos.uctrlKVOS", WS_CHILD | WS_VISIBLE, 0, 0, 55, 31, form.get(),
                                nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_TRUE(host);

    com_ptr<IUnknown> hosted;
    ASSERT_EQ(atl.getControl(host, hosted.put()), S_OK);
    ASSERT_TRUE(hosted);
    auto control = hosted.query<_uctrlKVOS>();
    ASSERT_TRUE(control);
    // The container embedded it: it has a site, and the site runs it in user
    // mode, where it shows nothing.
    auto embedded = hosted.query<IOleObject>();
    ASSERT_TRUE(embedded);
    com_ptr<IOleClientSite> site;
    EXPECT_EQ(embedded->GetClientSite(site.put()), S_OK);
    EXPECT_TRUE(site);

    auto sink = EventRecorder::create();
    // The sink is connected before the control is initialised, so no event that follows init can
    // be missed.
    advise(hosted.get(), sink.get());
    initialise(control.get(), title, form.get());
    // Runs inside the event, while awaitCount pumps. Other events are ignored, and the first
    // recorded argument, "99" here, is turned back into the number that Accept takes. It uses
    // `control` by reference, which therefore has to stay set while events can arrive.
    sink->onEvent = [&](const HeardEvent& event) {
        if (event.id != 2) return;
        LONG id = std::stol(event.arguments[0]), result = -1;
        EXPECT_EQ(control->Accept(&id, nullptr, &result), S_OK);
        EXPECT_EQ(result, kvos::resOk);
    };

    // The peer: kvos.exe in a process of its own, connecting to the form and
    // sending each line it is given as data.
    kvos::processtest::ChildProcess peer({kvos::processtest::windowsPath(KVOS_CLI_EXE),
                                          {L"connect", peerTitle, title},
                                          {},
                                          "kvos connect",
                                          false});
    ASSERT_TRUE(sink->awaitCount(1)) << "no connection request from the peer process";
    // Compares the whole list, so an extra event before this point fails the test as well.
    EXPECT_EQ(sink->texts(), std::vector<std::string>{"ConnectionRequest(99,)"});
    // Each side numbers the connection for itself: the peer prints 1 for what the control calls
    // 99.
    const auto connected = [](const std::string& line) { return line == "Connected 1 \"\""; };
    ASSERT_TRUE(peer.awaitLine(kvos::processtest::Stream::output, connected, kvos::processtest::lineWait).found);

    peer.writeLine("ping");
    ASSERT_TRUE(sink->awaitCount(2));
    EXPECT_EQ(sink->texts().back(), "DataArrival(99,ping)");
    // sendData takes the connection's id by reference, in the control's own numbering.
    LONG id = 99, result = -1;
    auto pong = makeBstr(u"pong");
    BSTR raw = pong.get();
    EXPECT_EQ(control->sendData(&id, &raw, &result), S_OK);
    EXPECT_EQ(result, kvos::resOk);
    const auto ponged = [](const std::string& line) { return line == "DataArrival 1 \"pong\""; };
    EXPECT_TRUE(peer.awaitLine(kvos::processtest::Stream::output, ponged, kvos::processtest::lineWait).found);

    // The end of the peer's input closes the connection from its side.
    peer.closeInput();
    ASSERT_TRUE(sink->awaitCount(3));
    EXPECT_EQ(sink->texts().back(), "connectionClosed(99,2,)");
    EXPECT_TRUE(peer.exitsWith(0, kvos::processtest::lineWait));

    // The test's references go before the host window, so none of them outlives the container that
    // embeds the control.
    control.reset();
    embedded.reset();
    site.reset();
    hosted.reset();
    DestroyWindow(host);
}

// Draws the control under four kinds of site and sorts the pixels by place and colour. Only a site
// that answers design mode should yield a face; the other cases must succeed and leave the canvas
// as it was. The design case then switches to run mode and draws again.
TEST(ControlInAContainer, DrawsItsFaceOnlyWhileTheFormIsDesigned) {
    Apartment apartment;
    // The control's area at twice its size, with a margin the face must
    // leave alone.
    const RECT bounds{5, 5, 5 + 110, 5 + 62};
    // Where the face's black text may appear: x from 21 up to 103 and y from 21 up to 55 on the
    // canvas.
    const RECT label{bounds.left + 16, bounds.top + 16, bounds.left + 98, bounds.top + 50};

    using Mode = AmbientSite::UserMode;
    static const struct {
        const char* name;
        bool withSite;
        Mode mode;
        bool drawn;
    } cases[] = {
        {"design mode", true, Mode::design, true},
        {"run mode", true, Mode::run, false},
        {"site without the ambient", true, Mode::unanswered, false},
        {"no site", false, Mode::run, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case gets a new control, so no ambient value read from an earlier site can carry
        // over.
        auto control = createInstance<IOleObject>(CLSID_uctrlKVOS);
        ASSERT_TRUE(control);
        auto site = AmbientSite::create(test.mode);
        if (test.withSite) {
            // The site has to be set before drawing, since it is where the control can ask for the
            // user mode.
            ASSERT_EQ(control->SetClientSite(site.get()), S_OK);
        }

        // 120 by 72 pixels, which leaves a margin of 5 on each side of the bounds.
        Canvas canvas(bounds.right + 5, bounds.bottom + 5);
        ASSERT_TRUE(canvas.ready());
        ASSERT_EQ(draw(control.get(), canvas, bounds), S_OK);
        if (!test.drawn) {
            EXPECT_EQ(paintedPixels(canvas), 0);
            // Detaches the site before both objects go, so that neither keeps a reference to the
            // other.
            control->SetClientSite(nullptr);
            continue;
        }

        // `text` and `strayText` count black pixels within and beyond the label, `outside` counts
        // changed pixels in the margin, and `uncovered` counts pixels in the bounds that the face
        // left unpainted.
        int text = 0, strayText = 0, outside = 0, uncovered = 0;
        for (int y = 0; y < canvas.height(); ++y)
            for (int x = 0; x < canvas.width(); ++x) {
                const COLORREF pixel = canvas.at(x, y);
                if (!inside(bounds, x, y)) {
                    outside += pixel != Canvas::sentinel;
                    continue;
                }
                uncovered += pixel == Canvas::sentinel;
                if (pixel == RGB(0, 0, 0)) ++(inside(label, x, y) ? text : strayText);
            }
        EXPECT_GT(text, 0);
        EXPECT_EQ(strayText, 0);
        EXPECT_EQ(outside, 0);
        EXPECT_EQ(uncovered, 0);
        // Leaves the face as a 110 by 62 picture in the working directory, where it can be looked
        // at.
        EXPECT_TRUE(canvas.save("design-face.bmp", bounds));

        // The form goes to run mode: the container says so, and the face goes.
        site->mode = Mode::run;
        auto asControl = control.query<IOleControl>();
        ASSERT_TRUE(asControl);
        // Drawing may already have read the ambient, so only reads beyond this number show a
        // response to the notification.
        const int readsBefore = site->ambientReads;
        EXPECT_EQ(asControl->OnAmbientPropertyChange(DISPID_AMBIENT_USERMODE), S_OK);
        EXPECT_GT(site->ambientReads, readsBefore);
        // A new canvas is needed because the first still holds the face.
        Canvas after(canvas.width(), canvas.height());
        ASSERT_EQ(draw(control.get(), after, bounds), S_OK);
        EXPECT_EQ(paintedPixels(after), 0);
        control->SetClientSite(nullptr);
    }
}

// Takes one control through the calls a container makes, in stages: identity, size, activation,
// persistence, quick activation. The stages share the object, so each one that sets a site removes
// it again before the next begins.
TEST(ControlInAContainer, AnswersEmbeddingPersistenceAndQuickActivation) {
    Apartment apartment;
    auto unknown = createInstance<IUnknown>(CLSID_uctrlKVOS);
    ASSERT_TRUE(unknown);

    // Every interface is the same object's.
    static const struct {
        const char* name;
        const IID* iid;
    } interfaces[] = {
        {"IOleObject", &IID_IOleObject},
        {"IOleWindow", &IID_IOleWindow},
        {"IOleInPlaceObject", &IID_IOleInPlaceObject},
        {"IOleInPlaceActiveObject", &IID_IOleInPlaceActiveObject},
        {"IOleControl", &IID_IOleControl},
        {"IViewObject", &IID_IViewObject},
        {"IViewObject2", &IID_IViewObject2},
        {"IPersist", &IID_IPersist},
        {"IPersistStreamInit", &IID_IPersistStreamInit},
        {"IPersistPropertyBag", &IID_IPersistPropertyBag},
        {"IPersistStorage", &IID_IPersistStorage},
        {"IQuickActivate", &IID_IQuickActivate},
        {"_uctrlKVOS", &IID__uctrlKVOS},
    };
    for (const auto& entry : interfaces) {
        SCOPED_TRACE(entry.name);
        com_ptr<IUnknown> part;
        ASSERT_EQ(unknown->QueryInterface(*entry.iid, part.put_void()), S_OK);
        // COM identity holds for IUnknown alone: the other interface pointers of one object may
        // differ, but each must lead back to the same IUnknown.
        EXPECT_EQ(part.query<IUnknown>().get(), unknown.get());
    }

    auto embedded = unknown.query<IOleObject>();
    DWORD status = 0;
    EXPECT_EQ(embedded->GetMiscStatus(DVASPECT_CONTENT, &status), S_OK);
    // QuickActivate has to report the same status further down, so the two expectations change
    // together.
    EXPECT_EQ(status, 0x24591u);
    SIZEL extent{};
    EXPECT_EQ(embedded->GetExtent(DVASPECT_CONTENT, &extent), S_OK);
    // Extents are in hundredths of a millimetre. 55 by 31 pixels at 96 dpi give 55 * 2540 / 96 =
    // 1455 and 31 * 2540 / 96 = 820, rounded down.
    EXPECT_EQ(extent.cx, 1455);
    EXPECT_EQ(extent.cy, 820);
    EXPECT_EQ(embedded->GetExtent(DVASPECT_ICON, &extent), DV_E_DVASPECT);
    SIZEL viewExtent{};
    EXPECT_EQ(unknown.query<IViewObject2>()->GetExtent(DVASPECT_CONTENT, -1, nullptr, &viewExtent), S_OK);
    EXPECT_EQ(viewExtent.cx, 1455);
    EXPECT_EQ(viewExtent.cy, 820);
    // A container may resize the control, and the new size must be what GetExtent reports from
    // then on.
    SIZEL resized{2000, 1000};
    EXPECT_EQ(embedded->SetExtent(DVASPECT_CONTENT, &resized), S_OK);
    EXPECT_EQ(embedded->GetExtent(DVASPECT_CONTENT, &extent), S_OK);
    EXPECT_EQ(extent.cx, 2000);
    CLSID clsid{};
    EXPECT_EQ(embedded->GetUserClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_uctrlKVOS));

    // Activation with a site that has no in-place side: active, windowless.
    auto site = AmbientSite::create(AmbientSite::UserMode::run);
    ASSERT_EQ(embedded->SetClientSite(site.get()), S_OK);
    const RECT position{0, 0, 55, 31};
    // The verb is added to the message because the four calls share one expectation.
    for (LONG verb : {OLEIVERB_INPLACEACTIVATE, OLEIVERB_SHOW, OLEIVERB_UIACTIVATE, OLEIVERB_PRIMARY})
        EXPECT_EQ(embedded->DoVerb(verb, nullptr, site.get(), 0, nullptr, &position), S_OK) << verb;
    auto inPlace = unknown.query<IOleInPlaceObject>();
    // Starts as a non-null value, so the check for null below shows that GetWindow cleared it even
    // though it failed.
    HWND window = reinterpret_cast<HWND>(1);
    EXPECT_EQ(inPlace->GetWindow(&window), E_FAIL);
    EXPECT_EQ(window, nullptr);
    EXPECT_EQ(inPlace->SetObjectRects(&position, &position), S_OK);
    EXPECT_EQ(inPlace->InPlaceDeactivate(), S_OK);
    CONTROLINFO info{};
    info.cb = sizeof info;
    // The table and count are preset for the same reason: zeros afterwards must come from the
    // control.
    info.hAccel = reinterpret_cast<HACCEL>(1);
    info.cAccel = 5;
    EXPECT_EQ(unknown.query<IOleControl>()->GetControlInfo(&info), S_OK);
    EXPECT_EQ(info.cAccel, 0);
    EXPECT_EQ(info.hAccel, nullptr);
    EXPECT_EQ(embedded->Close(OLECLOSE_NOSAVE), S_OK);
    EXPECT_EQ(embedded->SetClientSite(nullptr), S_OK);

    // Nothing to persist: a stream stays empty, a bag untouched.
    auto stream = unknown.query<IPersistStreamInit>();
    com_ptr<IStream> storage;
    // TRUE makes the stream free its memory when it is released.
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, storage.put()), S_OK);
    EXPECT_EQ(stream->InitNew(), S_OK);
    // S_FALSE means unchanged. It is a success code as well, so the exact value has to be
    // compared.
    EXPECT_EQ(stream->IsDirty(), S_FALSE);
    ULARGE_INTEGER size{};
    // Any value but zero would do; it shows that GetSizeMax writes its answer.
    size.QuadPart = 99;
    EXPECT_EQ(stream->GetSizeMax(&size), S_OK);
    EXPECT_EQ(size.QuadPart, 0u);
    EXPECT_EQ(stream->Save(storage.get(), TRUE), S_OK);
    STATSTG stat{};
    // STATFLAG_NONAME leaves out the stream's name, which the caller would otherwise have to free.
    ASSERT_EQ(storage->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.cbSize.QuadPart, 0u);
    // Loading from a stream that Save left empty has to succeed too, as a container does this when
    // it reopens a form.
    EXPECT_EQ(stream->Load(storage.get()), S_OK);
    EXPECT_EQ(stream->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_uctrlKVOS));
    auto bags = unknown.query<IPersistPropertyBag>();
    auto bag = RecordingBag::create();
    EXPECT_EQ(bags->InitNew(), S_OK);
    EXPECT_EQ(bags->Load(bag.get(), nullptr), S_OK);
    EXPECT_EQ(bags->Save(bag.get(), TRUE, TRUE), S_OK);
    EXPECT_TRUE(bag->touched.empty());

    // Quick activation: the container's site and event sink in one call.
    auto sink = EventRecorder::create();
    // Both structures carry their size, which the caller fills in before the call.
    QACONTAINER container{};
    container.cbSize = sizeof container;
    container.pClientSite = site.get();
    // The recorder is passed as its IDispatch, and the same cast is used below to recognise it
    // among the connections.
    container.pUnkEventSink = static_cast<IDispatch*>(sink.get());
    container.dwAmbientFlags = QACONTAINER_USERMODE;
    QACONTROL answer{};
    answer.cbSize = sizeof answer;
    ASSERT_EQ(unknown.query<IQuickActivate>()->QuickActivate(&container, &answer), S_OK);
    EXPECT_EQ(answer.dwMiscStatus, 0x24591u);
    EXPECT_EQ(answer.dwViewStatus, 0u);
    // A cookie other than zero shows that the sink was connected during the call.
    EXPECT_NE(answer.dwEventCookie, 0u);
    com_ptr<IOleClientSite> given;
    EXPECT_EQ(embedded->GetClientSite(given.put()), S_OK);
    EXPECT_EQ(given.get(), static_cast<IOleClientSite*>(site.get()));

    com_ptr<IConnectionPoint> point;
    ASSERT_EQ(unknown.query<IConnectionPointContainer>()->FindConnectionPoint(DIID___uctrlKVOS, point.put()), S_OK);
    com_ptr<IEnumConnections> connections;
    ASSERT_EQ(point->EnumConnections(connections.put()), S_OK);
    // Room for two, so that a sink connected twice would show up as a `fetched` of 2.
    CONNECTDATA listed[2] = {};
    ULONG fetched = 0;
    // With one connection, Next returns S_FALSE because fewer than two were available; the test
    // therefore judges by `fetched`.
    connections->Next(2, listed, &fetched);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(listed[0].dwCookie, answer.dwEventCookie);
    EXPECT_EQ(listed[0].pUnk, static_cast<IUnknown*>(static_cast<IDispatch*>(sink.get())));
    // The enumerator adds a reference to each pointer it hands out, and the caller has to release
    // it.
    listed[0].pUnk->Release();
    // Disconnects the sink by the cookie QuickActivate gave, then the site is detached, so the
    // control holds neither when the test ends.
    EXPECT_EQ(point->Unadvise(answer.dwEventCookie), S_OK);
    embedded->SetClientSite(nullptr);
}

}  // namespace
