/*
 * Reads qmcall statements line by line, splits each one into words and runs it against named
 * automation objects kept in objects_. run_all passes each line through split_words and then run.
 * run picks create, call or release from the first word and the word count. call resolves the
 * member with GetIDsOfNames, then builds the DISPPARAMS for Invoke. Results go to out_ and each
 * failure reason goes to err_; a failing statement does not stop the ones after it. Objects are
 * dropped by release or by the destructor, and each of those is followed by free_unused_libraries.
 */
#include "com/qmcall/script.hpp"

#include "com/qmcall/value_text.hpp"
#include "com/runtime/activation.hpp"
#include "platform/codepage.hpp"

#include <istream>
#include <ostream>

namespace qmcall {

using namespace com;

// Splits on unquoted spaces, tabs and carriage returns. A quote toggles quoting anywhere in a word
// and is itself dropped, so a"b c"d gives the single word ab cd, and "" gives an empty word.
std::optional<std::vector<std::string>> split_words(std::string_view line)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        if (i == line.size()) return words;
        std::string word;
        bool quoted = false;
        for (; i < line.size(); ++i) {
            const char c = line[i];
            // A backslash escapes only inside quotes and only before a quote or a backslash;
            // anywhere else it is kept as an ordinary character, so "a\b" stays a\b.
            if (quoted && c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
                word += line[++i];
            } else if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
                break;
            } else {
                word += c;
            }
        }
        // A quote still open at the end of the line rejects the whole line rather than returning
        // the words found so far.
        if (quoted) return std::nullopt;
        words.push_back(std::move(word));
    }
}

script::~script()
{
    // The objects are released before free_unused_libraries so that libraries whose last object
    // was just dropped can be unloaded.
    objects_.clear();
    free_unused_libraries();
}

bool script::run_all(std::istream& in)
{
    bool ok = true;
    std::string line;
    // The count includes every line read, blank and comment lines too, so error messages point at
    // the right line of the input.
    for (unsigned number = 1; std::getline(in, line); ++number) {
        auto words = split_words(line);
        if (!words) {
            err_ << "qmcall: line " << number << ": unterminated quote\n";
            ok = false;
            continue;
        }
        // Leading whitespace is already stripped, so an indented # line is skipped too. A quoted
        // first word that begins with # after quote removal also counts as a comment.
        if (words->empty() || words->front().starts_with('#')) continue;
        // run is written first so that it executes even after an earlier failure; ok && run would
        // skip every statement once ok turned false.
        ok = run(*words) && ok;
    }
    return ok;
}

bool script::run(const std::vector<std::string>& w)
{
    // Each form needs an exact word count except call, which takes any number of arguments after
    // the member. Anything else is reported, including new with an extra word.
    if (w.size() == 3 && w[0] == "new") return create(w[1], w[2]);
    if (w.size() >= 3 && w[0] == "call") return call(w[1], w[2], { w.begin() + 3, w.end() }, false);
    if (w.size() == 4 && w[0] == "put") return call(w[1], w[2], { w[3] }, true);
    if (w.size() == 2 && w[0] == "release") return release(w[1]);
    err_ << "qmcall: not a statement:";
    for (const auto& word : w) err_ << ' ' << word;
    err_ << '\n';
    return false;
}

bool script::create(const std::string& name, const std::string& progid)
{
    GUID clsid;
    HRESULT h = clsid_from_progid(progid, &clsid);
    com_ptr<IDispatch> object;
    // create_instance runs only when the ProgID resolved, so h carries whichever step failed into
    // the message.
    if (succeeded(h)) h = create_instance(clsid, nullptr, IID_IDispatch, object.out());
    if (failed(h)) {
        err_ << "qmcall: " << progid << ": " << hresult_text(h) << '\n';
        return false;
    }
    // A name already in use is reassigned to the new object.
    objects_[name] = std::move(object);
    return true;
}

bool script::release(const std::string& name)
{
    // erase returns the number of entries removed, so zero means the name was never created or was
    // already released.
    if (objects_.erase(name) == 0) {
        err_ << "qmcall: no object " << name << '\n';
        return false;
    }
    free_unused_libraries();
    return true;
}

bool script::call(const std::string& name, const std::string& member, const std::vector<std::string>& args, bool put)
{
    auto it = objects_.find(name);
    if (it == objects_.end()) {
        err_ << "qmcall: no object " << name << '\n';
        return false;
    }
    IDispatch* object = it->second.get();

    // GetIDsOfNames takes UTF-16 names. A single name is asked for, with no parameter names, in
    // locale 0.
    std::u16string wide_member = platform::utf8_to_utf16(member);
    OLECHAR* names[] = { wide_member.data() };
    DISPID id = DISPID_UNKNOWN;
    if (HRESULT h = object->GetIDsOfNames(IID_NULL, names, 1, 0, &id); failed(h)) {
        err_ << "qmcall: " << member << ": " << hresult_text(h) << '\n';
        return false;
    }

    // Arguments go last first; @VAR arguments refer to values the member may write.
    const std::size_t n = args.size();
    // texts and vars keep each argument's value alive until Invoke and the printing below are
    // done; passed is the array Invoke reads.
    std::vector<variant> texts(n);
    std::vector<variant> vars(n);
    std::vector<VARIANT> passed(n);
    for (std::size_t i = 0; i < n; ++i) {
        // IDispatch expects its arguments in reverse order: for call o M a b c, a lands in
        // passed[2] and c lands in passed[0].
        VARIANT& slot = passed[n - 1 - i];
        // Only a call turns @NAME into an output slot. A lone @ is ordinary text, and put always
        // passes text.
        if (!put && args[i].size() > 1 && args[i][0] == '@' && args[i][1] != '@') {
            // The slot refers to vars[i], an empty variant the member can fill; it is printed
            // afterwards under its @NAME.
            slot.vt = VT_BYREF | VT_VARIANT;
            slot.variant_ref = vars[i].get();
            continue;
        }
        // A leading @@ drops one @, so @@x is passed as the text @x.
        const std::string_view text = args[i].starts_with("@@") ? std::string_view(args[i]).substr(1) : args[i];
        texts[i] = variant::from_bstr(platform::utf8_to_utf16(text));
        slot = *texts[i].get();
    }
    DISPID put_id = DISPID_PROPERTYPUT;
    // A property put needs its value named DISPID_PROPERTYPUT, so put passes one named argument;
    // calls pass none.
    DISPPARAMS params { passed.data(), put ? &put_id : nullptr, static_cast<UINT>(n), put ? 1u : 0u };
    // With no arguments the method and property-get flags are combined, so the same statement
    // either reads a property or calls a parameterless method.
    const WORD flags = put ? DISPATCH_PROPERTYPUT : WORD(DISPATCH_METHOD | (n == 0 ? DISPATCH_PROPERTYGET : 0));

    variant result;
    EXCEPINFO exception;
    UINT arg_error = 0;
    const HRESULT h = object->Invoke(id, IID_NULL, 0, flags, &params, result.get(), &exception, &arg_error);
    bstr_free(exception.source);
    bstr_free(exception.description);
    bstr_free(exception.help_file);
    if (failed(h)) {
        err_ << "qmcall: " << member << ": ";
        // For DISP_E_EXCEPTION the object's own code in scode is shown instead of the generic
        // result.
        if (h == DISP_E_EXCEPTION) err_ << hresult_text(exception.scode);
        else err_ << hresult_text(h);
        // arg_error indexes the reversed array, so n - arg_error gives the 1-based position as
        // written. With three arguments, arg_error 0 means argument 3.
        if ((h == DISP_E_TYPEMISMATCH || h == DISP_E_OVERFLOW) && arg_error < n)
            err_ << " (argument " << n - arg_error << ")";
        err_ << '\n';
        return false;
    }
    // An empty result means the member returned nothing, so no result line is printed.
    if (result->vt != VT_EMPTY) out_ << member << " = " << value_text(*result.get()) << '\n';
    // Output variables are found again by their slot type and printed in statement order as @NAME
    // = VALUE.
    for (std::size_t i = 0; i < n; ++i)
        if (passed[n - 1 - i].vt == (VT_BYREF | VT_VARIANT)) out_ << args[i] << " = " << value_text(*vars[i].get()) << '\n';
    return true;
}

} // namespace qmcall
