' A user's routing script: a key menu, a transfer, the call list entry, the previous scripts.
' ScriptVersion: 1.0
Sub main
  Dim digit, result, entry, previous
  result = PBXCall.GetDtmfInput("menu.wav", 2, 3, "123", 10, digit)
  Console.WriteLine "pressed " & digit & ", result " & result
  If result = PBXSuccess And digit = "1" Then
    If PBXCall.ConnectTo("202", 15) = PBXTimeout Then PBXCall.CallingPartyName = "from the menu"
  End If
  Console.WriteLine PBXCall.CallingPartyName & ", " & TypeName(PBXUser.Now)
  Set entry = PBXCall.PhoneCallListEntry
  entry.Name = "menu"
  For Each previous In PBXScript.PreviousScripts
    Console.WriteLine "never: no script ran before"
  Next
  PBXScript.EndScript
  Console.WriteLine "never: the script ended"
End Sub
