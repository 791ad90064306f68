#include "shell_win/text_prompt_win32.h"

#include <cstring>

#include "runtime/text_win.h"

namespace kvr {
namespace {

// The predefined classes' atoms in an item template.
constexpr WORD kButtonAtom = 0x0080;
constexpr WORD kEditAtom = 0x0081;
constexpr WORD kStaticAtom = 0x0082;

struct PromptState {
  std::wstring title;
  std::wstring prompt;
  std::wstring answer;
};

class TemplateWriter {
 public:
  void Dword(DWORD value) {
    words_.push_back(LOWORD(value));
    words_.push_back(HIWORD(value));
  }
  void Word(WORD value) { words_.push_back(value); }
  void Text(const wchar_t* text) {
    for (; *text != L'\0'; ++text) words_.push_back(static_cast<WORD>(*text));
    words_.push_back(0);
  }
  // Every item template starts on a DWORD boundary (the vector's data is aligned at least so).
  void AlignDword() {
    if (words_.size() % 2 != 0) words_.push_back(0);
  }
  void Item(DWORD style, short x, short y, short cx, short cy, WORD id, WORD class_atom,
            const wchar_t* text) {
    AlignDword();
    Dword(style | WS_CHILD | WS_VISIBLE);
    Dword(0);  // extended style
    for (const short v : {x, y, cx, cy}) Word(static_cast<WORD>(v));
    Word(id);
    Word(0xFFFF);
    Word(class_atom);
    Text(text);
    Word(0);  // no creation data
  }
  std::vector<WORD> Take() { return std::move(words_); }

 private:
  std::vector<WORD> words_;
};

INT_PTR CALLBACK PromptProc(HWND box, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      auto* state = reinterpret_cast<PromptState*>(lparam);
      SetWindowLongPtrW(box, DWLP_USER, lparam);
      SetWindowTextW(box, state->title.c_str());
      SetDlgItemTextW(box, kTextPromptLabelId, state->prompt.c_str());
      SendDlgItemMessageW(box, kTextPromptEditId, EM_SETLIMITTEXT, kTextPromptMaxChars, 0);
      return TRUE;  // the focus goes to the edit field, the first control that takes it
    }
    case WM_COMMAND: {
      const WORD id = LOWORD(wparam);
      if (id == IDOK) {
        auto* state = reinterpret_cast<PromptState*>(GetWindowLongPtrW(box, DWLP_USER));
        std::vector<wchar_t> text(kTextPromptMaxChars + 1, L'\0');
        const int length =
            GetDlgItemTextW(box, kTextPromptEditId, text.data(), static_cast<int>(text.size()));
        state->answer.assign(text.data(), static_cast<size_t>(length > 0 ? length : 0));
        EndDialog(box, IDOK);
        return TRUE;
      }
      if (id == IDCANCEL) {  // also the title bar's close box and Escape
        EndDialog(box, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

std::string TrimSpaces(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

std::vector<WORD> TextPromptTemplate() {
  TemplateWriter t;
  // DLGTEMPLATE; sizes in dialog units. The title and the prompt are set when the box starts.
  t.Dword(DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU);
  t.Dword(0);
  t.Word(4);  // items
  t.Word(0);  // x, y, width, height
  t.Word(0);
  t.Word(230);
  t.Word(68);
  t.Word(0);  // no menu
  t.Word(0);  // the standard dialog class
  t.Text(L"");
  t.Word(8);  // the font's points, then its name
  t.Text(L"MS Shell Dlg");
  t.Item(SS_LEFT | SS_NOPREFIX, 7, 7, 216, 18, kTextPromptLabelId, kStaticAtom, L"");
  t.Item(ES_LEFT | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 7, 27, 216, 14, kTextPromptEditId,
         kEditAtom, L"");
  t.Item(BS_DEFPUSHBUTTON | WS_TABSTOP, 119, 47, 50, 14, IDOK, kButtonAtom, L"OK");
  t.Item(BS_PUSHBUTTON | WS_TABSTOP, 173, 47, 50, 14, IDCANCEL, kButtonAtom, L"Cancel");
  return t.Take();
}

std::optional<std::string> AskTextWin32(HWND owner, const std::string& title,
                                        const std::string& prompt) {
  const std::vector<WORD> words = TextPromptTemplate();
  PromptState state{Utf8ToWide(title), Utf8ToWide(prompt), {}};
  const INT_PTR result = DialogBoxIndirectParamW(
      GetModuleHandleW(nullptr), reinterpret_cast<const DLGTEMPLATE*>(words.data()), owner,
      PromptProc, reinterpret_cast<LPARAM>(&state));
  if (result != IDOK) return std::nullopt;
  return TrimSpaces(WideToUtf8(state.answer));
}

}  // namespace kvr
