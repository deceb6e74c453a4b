' Scripting.Dictionary and RegExp as scripts use them.
Set d = CreateObject("Scripting.Dictionary")
d.CompareMode = vbTextCompare
d.Add "Alice", 100
d("bob") = 200
d.Item("ALICE") = d("alice") + 1
For Each k In d
  Console.WriteLine k & " = " & d(k)
Next
Console.WriteLine d.Count & " " & d.Exists("BOB") & " " & Join(d.Keys, ",")
On Error Resume Next
d.Add "bob", 1
Console.WriteLine Err.Number & ": " & Err.Description
Err.Clear
d.Remove "carol"
Console.WriteLine Err.Number & ": " & Err.Description
On Error GoTo 0

Set re = New RegExp
re.Pattern = "(\w+)@(\w+)\.com"
re.Global = True
re.IgnoreCase = True
For Each m In re.Execute("Mail ann@example.COM or bo@test.com.")
  Console.WriteLine m.FirstIndex & " " & m.Length & " " & m.Value & " user=" & m.SubMatches(0)
Next
Console.WriteLine re.Replace("ann@example.com", "$2 has $1")
re.Pattern = "^\d+$"
Console.WriteLine re.Test("123") & " " & re.Test("12a")
On Error Resume Next
re.Pattern = "(unclosed"
Console.WriteLine re.Test("x")
Console.WriteLine Err.Number & ": " & Err.Description
