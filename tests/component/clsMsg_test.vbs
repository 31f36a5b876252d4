' clsMsg late-bound from a script host: properties, Encode, Decode, and its
' failures as run-time errors 5 and 6. Prints one line per failed check and
' a closing count; exits with the number of failures.
Option Explicit

Dim passed, failed
passed = 0
failed = 0

Sub Check(what, actual, expected)
    If actual = expected Then
        passed = passed + 1
    Else
        failed = failed + 1
        WScript.Echo "FAILED " & what & ": got [" & actual & "], expected [" & expected & "]"
    End If
End Sub

Dim msg
Set msg = CreateObject("kvos.clsMsg")

msg.LocalName = "Alpha"
msg.LocalHwnd = 12
msg.LocalConId = 3
msg.RemoteName = "Beta"
msg.RemoteHwnd = 34
msg.RemoteConId = 5
msg.DataType = 7
msg.data = "hello|there"
Check "LocalName", msg.LocalName, "Alpha"
Check "LocalHwnd", msg.LocalHwnd, 12
Check "RemoteConId", msg.RemoteConId, 5
Check "TypeName of LocalHwnd", TypeName(msg.LocalHwnd), "Long"
Check "Encode", msg.Encode, "Alpha|12|3|Beta|34|5|hello|there"

msg.DataType = 0
Check "Encode of unit data", msg.Encode, "hello|there"

' Variables go by reference as Variants: each is converted to the parameter's
' type, and the method's value comes back into it as that type.
Dim kind, text
kind = 7
text = "Gamma|-1|2|Delta|3|4|payload"
msg.Decode kind, text
Check "LocalName after Decode", msg.LocalName, "Delta"
Check "RemoteName after Decode", msg.RemoteName, "Gamma"
Check "RemoteHwnd after Decode", msg.RemoteHwnd, -1
Check "data after Decode", msg.data, "payload"
Check "TypeName of the Integer given for a Long", TypeName(kind), "Long"
Check "the Long given back", kind, 7
Check "TypeName of the String given for a String", TypeName(text), "String"
Check "the String given back", text, "Gamma|-1|2|Delta|3|4|payload"

kind = "0"
text = 12345
msg.Decode kind, text
Check "data after Decode of a number as unit data", msg.data, "12345"
Check "TypeName of the String given for a Long", TypeName(kind), "Long"
Check "TypeName of the Long given for a String", TypeName(text), "String"
Check "the number given back as text", text, "12345"

' A procedure's ByRef parameters pass the caller's variables on.
Sub DecodeInto(ByRef kindOf, ByRef textOf)
    msg.Decode kindOf, textOf
End Sub
kind = "7"
text = "Epsilon|1|2|Zeta|3|4|passed on"
DecodeInto kind, text
Check "data after Decode from a procedure", msg.data, "passed on"
Check "TypeName of the caller's variable after Decode from a procedure", TypeName(kind), "Long"

' In parentheses they go by value, as before.
msg.Decode (7), ("a|1|2|b|3|4|in parentheses")
Check "data after Decode of values", msg.data, "in parentheses"

' What does not convert is a type mismatch, and the variable stays as it was.
On Error Resume Next
Dim list(2)
msg.Decode list, text
Check "Err.Number for an array given for a Long", Err.Number, 13
Err.Clear
msg.Decode 7, msg
Check "Err.Number for an object given for a String", Err.Number, 13
Err.Clear
kind = "seven"
msg.Decode kind, text
Check "Err.Number for text that is no number", Err.Number, 13
Check "the variable after a type mismatch", TypeName(kind), "String"
Err.Clear
kind = "99999999999"
msg.Decode kind, text
Check "Err.Number for a number too big for a Long", Err.Number, 6
Err.Clear
On Error GoTo 0

On Error Resume Next
msg.Decode 7, "too|few|fields"
Check "Err.Number for too few fields", Err.Number, 5
Check "Err.Source", Err.Source, "kvos.clsMsg"
Check "Err.Description", Err.Description, "Invalid procedure call or argument"
Err.Clear
msg.Decode 7, "a|1|99999999999|b|3|4|x"
Check "Err.Number for a number out of range", Err.Number, 6
Check "Err.Description for overflow", Err.Description, "Overflow"
Err.Clear
msg.Decode 7, "a|1|2|b|3|4|x"
Check "Err.Number after a good Decode", Err.Number, 0
On Error GoTo 0

WScript.Echo passed & " passed, " & failed & " failed"
WScript.Quit failed
